// A module loaded with dlopen, as a service library is: it must see the process's apartments.
#include "platform/Apartment.h"

extern "C" __attribute__((visibility("default"))) int krv_apartment_probe(const void* current, const void* def,
                                                                          krv::WindowHandle window) {
  int ok = 0;
  if (krv::Apartment::Current().get() == current) ok |= 1;
  if (krv::Apartment::Default().get() == def) ok |= 2;
  if (krv::Apartment::PostMessage(window, krv::kWmCommand, 1124, 2001)) ok |= 4;
  return ok;
}
