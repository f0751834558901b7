// CSlotRow: one image of one module slot as the mainframe reports it, and what the upgrade does
// with it; the table the main dialog shows is made of these rows.
//
// A row's status moves, each step posted by its slot worker (slot_thread.h):
//  1. Idle: not to be programmed (no image, same version, refused downgrade), or not yet planned.
//  2. Waiting: marked for programming (program on), not yet started.
//  3. Uploading: the worker has taken the row.
//  4. WritingFlash: shown 200 ms after Uploading when the driver reports no completion.
//  5. Finished or Failed: the driver's LoadModuleImage returned (Failed also when the row's
//     image could not be decoded); `failed` is written by the worker before it posts the status.
// A plan (upgrade_engine.h) sets 1 or 2; the engineering toggle flips between them.
//
// The table holds at most kMaxSlotRows rows. Line texts follow the table's tab stops: slot,
// module type, image name, current version, then new version, YES/NO and the status text for
// a row with an image, or "Unsupported" for one without.
#pragma once

#include "image_file.h"
#include "image_version.h"

#include <memory>
#include <string>
#include <string_view>

namespace flashwright {

enum class SlotStatus : int { Idle = 0, Waiting = 1, Uploading = 2, WritingFlash = 3, Finished = 4, Failed = 5 };

inline constexpr int kMaxSlotRows = 1000;

struct CSlotRow {
    int moduleIndex = 0;  // 0-based, as the driver counts modules
    std::string moduleType;
    int imageIndex = 0;  // 0-based within the module
    std::string imageName;
    std::string slotName;
    CImageVersion currentVersion;
    bool program = false;  // "YES" in the table
    bool failed = false;   // the last load of this row failed (written by its worker)
    std::string failureReason;  // the driver's description of that failure, when it gave one
    SlotStatus status = SlotStatus::Idle;
    std::unique_ptr<CImageFile> image;  // the package's image for this row, or none
    int listIndex = -1;                 // position in the shown list, -1 when not shown
};

// The status column's text: "Waiting", "Uploading image", "Writing flash", "Finished",
// "Failed", or "***" for Idle and any other value.
std::string_view SlotStatusText(SlotStatus status);

// The row's line in the table: "slot\ttype\timage\tcurrent" then, with an image,
// "\tnew\tYES|NO\t<status>\t", without one "\tUnsupported\t***\t***\t".
std::string RowLineText(const CSlotRow& row);

// One item of the shown table: its line text, and the index of its row in the row table, or -1
// for a row without image (drawn in the "unsupported" colours).
struct TableItem {
    std::string text;
    int row = -1;
};

}  // namespace flashwright
