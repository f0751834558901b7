// CLock over a recursive mutex; see os/lock.h.
#include "os/lock.h"

namespace os {

void CLock::Lock() { mutex_.lock(); }
void CLock::Unlock() { mutex_.unlock(); }
bool CLock::TryLock() { return mutex_.try_lock(); }

}  // namespace os
