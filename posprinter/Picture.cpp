// Picture.cpp — pictures through the image layer of printdata/ (CPosImageFacade).
#include "posprinter/Picture.h"

#include "printdata/PosImageFacade.h"

// The image facade lives behind m_impl, so Picture.h includes no printdata header.
struct CPicture::Impl {
  CPosImageFacade image;
};

CPicture::CPicture() : m_impl(std::make_unique<Impl>()) {}
CPicture::~CPicture() = default;

bool CPicture::Load(const XStringW& path) {
  // A leading '/' marks the path as absolute. Anything else, including an empty path, goes to the
  // facade as relative.
  const bool absolute = path.GetLength() > 0 && path.GetBuffer()[0] == u'/';
  return m_impl->image.Load(path, absolute);
}

bool CPicture::LoadMemory(const uint8_t* bytes, size_t length) {
  // A length above CKRVImage::kMaxFileBytes fails here, before the cast to uint32_t.
  if (length > CKRVImage::kMaxFileBytes) return false;
  return m_impl->image.LoadMemory(bytes, static_cast<uint32_t>(length));
}

int64_t CPicture::Width() const { return m_impl->image.GetWidth(); }
int64_t CPicture::Height() const { return m_impl->image.GetHeight(); }

uint32_t CPicture::Build(krvbmp::PictureFormat format, const SPictureSettings& settings, int64_t widthDots,
                         uint8_t key, CKRVQueue& out) {
  // A width outside 0 to 65535 appends nothing and returns 0.
  if (widthDots < 0 || widthDots > 65535) return 0;
  XImageParams p;
  p.brightness = settings.brightness;
  p.width = static_cast<int>(widthDots);
  p.dithering = settings.dithering;
  p.threshold = settings.threshold;
  p.splitCount = settings.splitCount;
  CPosImageFacade& img = m_impl->image;
  uint32_t made = 0;
  using F = krvbmp::PictureFormat;
  switch (format) {
    case F::Column: made = img.MakeColumnImage(p); break;
    case F::Download: made = img.MakeDownloadImage(p); break;
    case F::Nv: {
      // The NV name given to the facade is a space followed by the key byte.
      const char16_t text[3] = {u' ', static_cast<char16_t>(key), 0};
      made = img.MakeNvImage(XStringW(text), p);
      break;
    }
    case F::Grayscale: made = img.MakeGrayscale(p); break;
    case F::Lzma: made = img.MakeLzma(p); break;
    case F::Rle: made = img.MakeRLE(p); break;
    case F::Raster: made = img.MakeRaster(p); break;
    case F::Graphics: made = img.MakeGraphics(p); break;
  }
  // A failed build appends nothing. Otherwise the facade's whole queue is appended and its length
  // returned.
  if (made == 0) return 0;
  const CKRVQueue& built = img.GetQueue();
  CKRVDeviceLanguage::AppendGrowing(out, built.GetData(), built.GetLength());
  return built.GetLength();
}
