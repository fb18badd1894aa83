// Sound files through libsndfile: reading in blocks as float, writing in a
// chosen container and sample encoding.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace render {

struct FileFormat {
    int major = 0;  // SF_FORMAT_WAV, ... (0: not chosen)
    int sub = 0;    // SF_FORMAT_PCM_16, ... (0: not chosen)
};

// "wav", "flac:24", "aiff:float", "ogg"; throws Error for anything else.
FileFormat parseFormat(const std::string& text);
// The container an output name asks for by its extension; 0 when unknown.
int majorFromExtension(const std::string& path);
// The format an output gets: the request where given, else the input's,
// with the input's encoding kept where the container can hold it.
int chooseFormat(int inputFormat, FileFormat request, int channels, int rate);
// The usual extension of a container, without the dot.
std::string extensionOf(int format);
std::string describeFormat(int format);  // "WAV 16-bit"

class SoundIn {
public:
    explicit SoundIn(const std::string& path);  // throws Error
    ~SoundIn();
    SoundIn(const SoundIn&) = delete;
    SoundIn& operator=(const SoundIn&) = delete;
    const SF_INFO& info() const { return info_; }
    // Interleaved frames; returns how many were read (0 at the end).
    int64_t read(float* interleaved, int64_t frames);

private:
    SNDFILE* file_ = nullptr;
    SF_INFO info_{};
    std::string path_;
};

class SoundOut {
public:
    SoundOut(const std::string& path, int format, int rate, int channels);  // throws Error
    ~SoundOut();
    SoundOut(const SoundOut&) = delete;
    SoundOut& operator=(const SoundOut&) = delete;
    void write(const float* interleaved, int64_t frames);  // throws Error
    void close();                                          // throws Error

private:
    SNDFILE* file_ = nullptr;
    std::string path_;
};

}  // namespace render
