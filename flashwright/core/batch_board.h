// CBatchBoard: the progress of a batch upgrade, one line per mainframe. On a terminal the lines
// are a live block redrawn in place (a bar, the percentage and what is happening), with notes
// scrolling above it; otherwise each change of phase, each note and every tenth of the upload
// is a plain line of its own ("NAME: uploading 40%"), so a log file reads top to bottom.
// Sessions update their line from their own threads; the board draws on its own.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace flashwright {

class CBatchBoard {
public:
    CBatchBoard(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
    ~CBatchBoard() { Stop(); }

    // One line per mainframe, in this order; the board starts drawing.
    void Start(std::vector<std::string> names);
    // Draws the last state and stops drawing (the block stays on the terminal).
    void Stop();

    void SetPhase(size_t line, std::string phase);
    void SetProgress(size_t line, int percent, std::string detail);
    void Note(size_t line, const std::string& text);
    // A line that belongs to no mainframe.
    void Print(const std::string& text);

private:
    struct Line {
        std::string name, phase, detail;
        int percent = -1;  // -1: no bar yet
        int printedTenth = -1;
    };
    void Draw();  // under mutex_
    void EraseBlock();
    std::string Render(const Line& line) const;

    std::FILE* out_;
    bool terminal_;
    size_t width_ = 0;  // columns of the terminal, 0 when unknown
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Line> lines_;
    bool dirty_ = false;
    bool drawn_ = false;
    bool stop_ = false;
    std::thread drawer_;
};

}  // namespace flashwright
