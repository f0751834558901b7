// CBatchBoard: live block on a terminal, plain lines otherwise (see batch_board.h).
#include "batch_board.h"

#include <os/thread.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace flashwright {
namespace {

// Keeps a table of lines that other threads change, and shows it in one of two ways. On a terminal
// the setters only change a line and mark the table dirty, and a drawer thread repaints the block;
// otherwise no thread runs and the setters print for themselves. One mutex guards the table, the
// flags and the output, so a note can erase and repaint the block without mixing with the drawer.
// Start fills the table, and Stop joins the thread and paints what is left.
constexpr int kBarWidth = 24;
constexpr auto kRedraw = std::chrono::milliseconds(200);

}  // namespace

void CBatchBoard::Start(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    lines_.clear();
    for (std::string& n : names) lines_.push_back({std::move(n), "waiting", "", -1, -1});
    stop_ = false;
    dirty_ = true;
    winsize size{};
    // A width of 0 switches off the cutting in Render.
    width_ = terminal_ && ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    if (terminal_)
        drawer_ = os::StartThread("BatchBoard", [this] {
            std::unique_lock lock(mutex_);
            while (!stop_) {
                if (dirty_) Draw();
                // The wait gives up the mutex, so setters can run meanwhile. They do not notify;
                // their change shows at the next timeout, and only Stop ends the wait early.
                wake_.wait_for(lock, kRedraw);
            }
        });
}

void CBatchBoard::Stop() {
    {
        std::lock_guard lock(mutex_);
        if (stop_ && !drawer_.joinable()) return;
        stop_ = true;
    }
    wake_.notify_all();
    // Joined without the mutex: the drawer needs it to leave its wait, so holding it here would
    // deadlock.
    if (drawer_.joinable()) drawer_.join();
    std::lock_guard lock(mutex_);
    if (terminal_ && dirty_) Draw();
}

std::string CBatchBoard::Render(const Line& line) const {
    std::string text = line.name + "  ";
    if (line.percent >= 0) {
        // Only the bar is clamped, not the printed number. 40 gives 40 * 24 / 100 = 9 '#' and 15
        // '-'.
        const int filled = std::clamp(line.percent, 0, 100) * kBarWidth / 100;
        text += "[" + std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(kBarWidth - filled), '-') + "] " + std::to_string(line.percent) + "%  ";
    }
    text += line.phase;
    if (!line.detail.empty()) text += ": " + line.detail;
    // A line longer than the terminal would wrap, and the block would no longer be redrawn in
    // place: it is cut, never inside a UTF-8 character.
    if (width_ > 1 && text.size() >= width_) {
        // At width 80, a text of 80 bytes or more keeps at most 79; bytes are counted, not
        // columns.
        size_t cut = width_ - 1;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return text;
}

void CBatchBoard::EraseBlock() {
    if (!drawn_ || lines_.empty()) return;
    std::fprintf(out_, "\x1b[%zuA", lines_.size());  // up to the block's first line
    for (size_t i = 0; i < lines_.size(); ++i) std::fputs("\x1b[2K\n", out_);
    // Back up again, so that the note starts where the block did.
    std::fprintf(out_, "\x1b[%zuA", lines_.size());
    drawn_ = false;
}

void CBatchBoard::Draw() {
    if (lines_.empty()) return;
    if (drawn_) std::fprintf(out_, "\x1b[%zuA", lines_.size());  // back to the block's first line
    for (const Line& l : lines_) std::fprintf(out_, "\x1b[2K%s\n", Render(l).c_str());
    std::fflush(out_);
    drawn_ = true;
    dirty_ = false;
}

void CBatchBoard::SetPhase(size_t line, std::string phase) {
    std::lock_guard lock(mutex_);
    if (line >= lines_.size() || lines_[line].phase == phase) return;
    Line& l = lines_[line];
    l.phase = std::move(phase);
    l.detail.clear();
    l.printedTenth = -1;
    dirty_ = true;
    if (!terminal_) {
        std::fprintf(out_, "%s: %s\n", l.name.c_str(), l.phase.c_str());
        std::fflush(out_);
    }
}

void CBatchBoard::SetProgress(size_t line, int percent, std::string detail) {
    std::lock_guard lock(mutex_);
    if (line >= lines_.size()) return;
    Line& l = lines_[line];
    if (l.percent == percent && l.detail == detail) return;
    l.percent = percent;
    l.detail = std::move(detail);
    dirty_ = true;
    // Integer division gives 4 for 40 to 49, so that tenth prints once per phase.
    if (!terminal_ && percent / 10 != l.printedTenth) {
        l.printedTenth = percent / 10;
        std::fprintf(out_, "%s: %s %d%%\n", l.name.c_str(), l.phase.c_str(), percent);
        std::fflush(out_);
    }
}

void CBatchBoard::Note(size_t line, const std::string& text) {
    std::lock_guard lock(mutex_);
    const std::string name = line < lines_.size() ? lines_[line].name + ": " : std::string();
    if (terminal_) EraseBlock();
    std::fprintf(out_, "%s%s\n", name.c_str(), text.c_str());
    if (terminal_) Draw();
    std::fflush(out_);
}

void CBatchBoard::Print(const std::string& text) {
    // The largest size_t is past the end of the table, so Note adds no name.
    Note(static_cast<size_t>(-1), text);
}

}  // namespace flashwright
