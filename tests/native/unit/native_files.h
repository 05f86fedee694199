/* Files for the native tests and fuzz targets. */
#ifndef OVF_NATIVE_FILES_H
#define OVF_NATIVE_FILES_H

#include <string>
#include <vector>

/* A fresh folder, removed with its files at the end. */
class NativeScratch {
 public:
  NativeScratch();
  ~NativeScratch();
  NativeScratch(const NativeScratch &) = delete;
  NativeScratch &operator=(const NativeScratch &) = delete;
  std::string path(const std::string &name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

bool nativeFileExists(const std::string &path);
std::vector<unsigned char> nativeReadFile(const std::string &path);
bool nativeWriteFile(const std::string &path, const std::vector<unsigned char> &bytes);

/* 16-bit stereo-or-mono samples of a few tones, deterministic. */
std::vector<unsigned char> nativeToneSamples(int frames, int channels, int rate);

#endif
