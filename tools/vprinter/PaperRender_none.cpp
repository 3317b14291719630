// PaperRender_none.cpp — stands in for the paper picture when FreeType or libpng is missing.
#include "tools/vprinter/Paper.h"

namespace krv::vprinter {

bool RenderPaperPng(const std::vector<PaperItem>&, uint32_t, const std::string&, const std::string&,
                    std::string* error) {
  if (error) *error = "built without FreeType/libpng: no paper picture";
  return false;
}

}  // namespace krv::vprinter
