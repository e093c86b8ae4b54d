// No Windows services outside Windows: printer access takes the CUPS path there.
#include "agent/winapi.h"

namespace agent {

WinApi* windows_api() { return nullptr; }

}  // namespace agent
