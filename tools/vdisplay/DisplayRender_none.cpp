// DisplayRender_none.cpp — built without libpng: no picture.
#include "tools/vdisplay/DisplayRender.h"

namespace krv::vdisplay {

bool RenderScreenPng(const DisplayScreen&, const std::string&, std::string* error) {
  if (error) *error = "built without libpng: no picture";
  return false;
}

}  // namespace krv::vdisplay
