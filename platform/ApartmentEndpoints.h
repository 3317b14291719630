// ApartmentEndpoints.h — process-wide claims on network endpoints.
//
// Every service library links its own port manager, so two managers of one process (a printer
// in one server library, the display relayed through that printer in another) could each open
// a connection to the same printer and interleave their bytes on it. A network port claims its
// endpoint ("a.b.c.d:port") here before it connects and gives it back when it closes; a second
// claim of the same endpoint fails. Local ports are kept apart by their exclusive opening
// (port/PortDevice.h). The claims live in krv_apartment so that every module of the process
// sees the same table.
//
// Threading: any thread; the table has its own lock.
#pragma once

#include <string>

#include "platform/Apartment.h"

namespace krv {

// Claims key for owner; true when it was free or owner already holds it.
KRV_APARTMENT_API bool ClaimEndpoint(const std::string& key, const void* owner);
// Gives the claim back (only owner's own claim is removed).
KRV_APARTMENT_API void ReleaseEndpoint(const std::string& key, const void* owner);
// Whether anyone holds key.
KRV_APARTMENT_API bool IsEndpointClaimed(const std::string& key);

}  // namespace krv
