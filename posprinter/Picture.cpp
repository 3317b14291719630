// Picture.cpp — pictures through the image layer of printdata/.
#include "posprinter/Picture.h"

struct CPicture::Impl {};

CPicture::CPicture() : m_impl(std::make_unique<Impl>()) {}
CPicture::~CPicture() = default;
bool CPicture::Load(const XStringW&) { return false; }
bool CPicture::LoadMemory(const uint8_t*, size_t) { return false; }
int64_t CPicture::Width() const { return 0; }
int64_t CPicture::Height() const { return 0; }
uint32_t CPicture::Build(krvimg::PictureFormat, const SPictureSettings&, int64_t, uint8_t, CKRVQueue&) { return 0; }
