// The program's icon: a chip with a lightning flash, drawn rather than shipped as a file so
// that it is sharp at every size and scaling factor.
#pragma once

#include <QIcon>

namespace flashwright::ui {

QIcon ProgramIcon();

}  // namespace flashwright::ui
