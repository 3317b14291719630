// LineSource.h — where posctl's lines come from: a text given on the command line or read from
// a script file, or a file descriptor (standard input) read as lines arrive.
//
// While it waits for input on a descriptor, the source pumps the given apartment, so events
// are delivered (and printed) while an interactive user types.
//
// Threading: one thread, the apartment's owner.
#pragma once

#include <memory>
#include <string>

#include "platform/Apartment.h"

namespace krv::posctl {

class CLineSource {
 public:
  virtual ~CLineSource() = default;
  // The next line without its end-of-line; false at the end of the input.
  virtual bool Next(std::string* line) = 0;

  static std::unique_ptr<CLineSource> FromText(std::string text);
  static std::unique_ptr<CLineSource> FromDescriptor(int fd, std::shared_ptr<Apartment> apartment);
};

}  // namespace krv::posctl
