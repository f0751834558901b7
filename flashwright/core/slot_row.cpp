// CSlotRow: status and line texts of the table.
#include "slot_row.h"

namespace flashwright {

// Turns a slot row into the tab-separated text of the table, with the status column taken from a
// fixed wording for each status.
std::string_view SlotStatusText(SlotStatus status) {
    switch (status) {
        case SlotStatus::Waiting:
            return "Waiting";
        case SlotStatus::Uploading:
            return "Uploading image";
        case SlotStatus::WritingFlash:
            return "Writing flash";
        case SlotStatus::Finished:
            return "Finished";
        case SlotStatus::Failed:
            return "Failed";
        default:
            return "***";
    }
}

std::string RowLineText(const CSlotRow& row) {
    std::string text = row.slotName + "\t" + row.moduleType + "\t" + row.imageName + "\t" + row.currentVersion.Text();
    // Both forms have seven fields, each closed by a tab, so the columns line up; program and
    // status are not shown for a row without an image.
    if (!row.image) return text + "\tUnsupported\t***\t***\t";
    text += "\t" + row.image->Version.Text();
    text += row.program ? "\tYES" : "\tNO";
    text += "\t";
    text += SlotStatusText(row.status);
    text += "\t";
    return text;
}

}  // namespace flashwright
