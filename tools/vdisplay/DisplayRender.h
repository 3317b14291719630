// DisplayRender.h — drawing the display's screen as a picture.
#pragma once

#include <string>

#include "tools/vdisplay/DisplayScreen.h"

namespace krv::vdisplay {

// Writes the screen, the dot layer and the lamps to path as a grey PNG; false with a reason.
bool RenderScreenPng(const DisplayScreen& screen, const std::string& path, std::string* error = nullptr);

}  // namespace krv::vdisplay
