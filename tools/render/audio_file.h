// Sound files through libsndfile: reading in blocks as float, writing in one
// of the containers the renderer knows, with the encoding or bit rate chosen.
#pragma once

#include <sndfile.h>

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace render {

// A kind of file the renderer writes: WAV, FLAC, AIFF, Ogg Vorbis, Opus (in
// Ogg) or MP3. Each has its own extensions; no two share one.
struct Container {
    const char* name;    // as --format spells it: "wav"
    int major;           // SF_FORMAT_WAV, ...
    int codec;           // the one encoding of a lossy container; 0 for the others
    const char* exts[2]; // the first is the one new names get
    const char* shown;   // "Ogg Vorbis"
    const int* rates;    // the only sample rates it runs at, 0-terminated; null: any
};

// How one output is written.
struct OutputFormat {
    const Container* container = nullptr;
    int format = 0;       // SF_FORMAT_* major | subtype
    int bitrateKbps = 0;  // MP3 (constant) and Opus (target); 0 for the others
};

// What --format asked for: "wav", "flac:24", ":float", "mp3".
struct FormatRequest {
    const Container* container = nullptr;  // null: not given
    int sub = 0;                           // 0: not given
};

// Throws Error for a name it does not know, and for a colon with nothing on
// one side of it ("wav:", ":16").
FormatRequest parseFormat(const std::string& text);
// The container an output name's extension names; throws Error naming the
// extensions there are when it names none.
const Container& containerOfName(const std::string& path);
// The container a file of this libsndfile format is in; null for one the
// renderer does not write (CAF, MPEG layer II, ...).
const Container* containerOf(int format);
// Whether `ext` (with or without the dot, any case) is one of the container's.
bool hasExtension(const Container& c, const std::string& ext);
// The output format in container `c`: the requested encoding where given,
// else the input's where the container holds it, else the nearest; the bit
// rate where the container has one (0: its default). Throws Error naming
// what the container takes when it cannot be written so.
OutputFormat chooseFormat(const Container& c, int requestedSub, int inputFormat, int channels, int rate,
                          int bitrateKbps, const std::string& inputName);
std::string describeFormat(const OutputFormat& f);  // "WAV 16-bit", "MP3 192 kbps"
std::string describeFormat(int format);             // any libsndfile format, for inputs
std::string extensionList();                        // ".wav, .flac, ... or .mp3"

// The highest sample rate a sound file may have: 768 kHz is the highest any
// converter runs at, so a larger rate is a broken or hostile header (whose
// tail alone would be billions of frames), refused before anything renders.
constexpr int kHighestFileRate = 768000;

// An input, opened once: every reader of it reads this one open file, never
// the name again. A regular file can have any number of readers, each at its
// own place; a pipe (a FIFO) reads once, so it has one.
class InputFile {
public:
    static std::shared_ptr<InputFile> open(const std::string& path);  // throws Error
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    const std::string& path() const { return path_; }
    bool seekable() const { return seekable_; }
    int fd() const { return fd_; }
    const struct stat& status() const { return st_; }

private:
    InputFile() = default;
    std::string path_;
    int fd_ = -1;
    bool seekable_ = false;
    bool taken_ = false;  // a pipe's one reader exists
    struct stat st_ {};
    friend class SoundIn;
};

class SoundIn {
public:
    // A reader from the start of the file; throws Error when the file is no
    // sound file the renderer takes, or a pipe that already has its reader.
    explicit SoundIn(const std::shared_ptr<InputFile>& file);
    ~SoundIn();
    SoundIn(const SoundIn&) = delete;
    SoundIn& operator=(const SoundIn&) = delete;
    const SF_INFO& info() const { return info_; }
    // Interleaved frames; returns how many were read (0 at the end).
    int64_t read(float* interleaved, int64_t frames);

private:
    std::shared_ptr<InputFile> file_;
    SNDFILE* sf_ = nullptr;
    SF_INFO info_{};
    int64_t at_ = 0;  // this reader's byte offset in a regular file
    static sf_count_t length(void* self);
    static sf_count_t seek(sf_count_t offset, int whence, void* self);
    static sf_count_t readBytes(void* to, sf_count_t count, void* self);
    static sf_count_t writeBytes(const void*, sf_count_t, void*);
    static sf_count_t tell(void* self);
};

class SoundOut {
public:
    // Writes into the open file `fd` (taken over), named `path` in messages.
    SoundOut(int fd, const std::string& path, const OutputFormat& format, int rate, int channels);  // throws Error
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
