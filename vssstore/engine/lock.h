// CLock: the storage library's re-entrant lock, one per protected object (element, table,
// multi-file array). Locks are taken element, then table, then byte array.
#pragma once

#include <os/lock.h>

#include <mutex>

namespace vss {

using CLock = os::CLock;
using CAutoLock = std::lock_guard<os::CLock>;

}  // namespace vss
