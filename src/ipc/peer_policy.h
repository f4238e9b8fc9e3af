// Which local accounts the Linux listener admits: the circle the Windows pipe's access
// list admits (the system, administrators, the service account, interactive users).
#pragma once

#include <cstdint>

namespace calverin::ipc {

// root, the service's own user, and interactive users: uid 1000 and above, except
// "nobody" (65534), the invalid uid and systemd's dynamically allocated service users
// (61184..65519). Other system accounts (daemon, www-data, ...) are refused.
constexpr bool AdmitsPeer(uint32_t peerUid, uint32_t serviceUid) {
  if (peerUid == 0 || peerUid == serviceUid) return true;
  if (peerUid < 1000) return false;
  if (peerUid == 65534 || peerUid == 0xFFFFFFFFu) return false;
  if (peerUid >= 61184 && peerUid <= 65519) return false;
  return true;
}

}  // namespace calverin::ipc
