#include "tools/render/audio_file.h"

#include <cctype>
#include <cstring>
#include <filesystem>

#include "tools/render/effect.h"
#include "tools/render/error.h"

namespace render {
namespace {

struct Container {
    const char* name;
    int major;
    const char* ext;
    const char* shown;
};
constexpr Container kContainers[] = {
    {"wav", SF_FORMAT_WAV, "wav", "WAV"},     {"flac", SF_FORMAT_FLAC, "flac", "FLAC"},
    {"aiff", SF_FORMAT_AIFF, "aiff", "AIFF"}, {"aif", SF_FORMAT_AIFF, "aif", "AIFF"},
    {"ogg", SF_FORMAT_OGG, "ogg", "Ogg"},     {"oga", SF_FORMAT_OGG, "oga", "Ogg"},
};

struct Encoding {
    const char* name;
    int sub;
    const char* shown;
};
constexpr Encoding kEncodings[] = {
    {"16", SF_FORMAT_PCM_16, "16-bit"}, {"24", SF_FORMAT_PCM_24, "24-bit"}, {"float", SF_FORMAT_FLOAT, "float"},
    {"32f", SF_FORMAT_FLOAT, "float"},  {"vorbis", SF_FORMAT_VORBIS, "Vorbis"},
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool fits(int format, int channels, int rate) {
    SF_INFO i{};
    i.format = format;
    i.channels = channels;
    i.samplerate = rate;
    return sf_format_check(&i) != 0;
}

}  // namespace

FileFormat parseFormat(const std::string& text) {
    const std::string t = lower(trim(text));
    const size_t colon = t.find(':');
    const std::string c = t.substr(0, colon), e = colon == std::string::npos ? "" : t.substr(colon + 1);
    FileFormat f;
    for (const Container& k : kContainers)
        if (c == k.name) f.major = k.major;
    if (f.major == 0 && !c.empty())
        throw Error("unknown format '" + c + "'; give wav, flac, aiff or ogg, with :16, :24 or :float if wanted");
    if (!e.empty()) {
        for (const Encoding& k : kEncodings)
            if (e == k.name) f.sub = k.sub;
        if (f.sub == 0) throw Error("unknown sample encoding '" + e + "'; give 16, 24 or float");
    }
    if (f.major == 0 && f.sub == 0) throw Error("empty --format; give wav, flac, aiff or ogg");
    return f;
}

int majorFromExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    if (ext.empty()) return 0;
    ext = lower(ext.substr(1));
    for (const Container& k : kContainers)
        if (ext == k.ext) return k.major;
    return 0;
}

int chooseFormat(int inputFormat, FileFormat request, int channels, int rate) {
    const int major = request.major ? request.major : (inputFormat & SF_FORMAT_TYPEMASK);
    const int inSub = inputFormat & SF_FORMAT_SUBMASK;
    if (request.sub) {
        const int f = major | request.sub;
        if (!fits(f, channels, rate)) {
            std::string enc = "these";
            for (const Encoding& k : kEncodings)
                if (request.sub == k.sub) enc = k.shown;
            throw Error(describeFormat(major) + " cannot hold " + enc + " samples (" + std::to_string(channels) +
                        " channels, " + std::to_string(rate) + " Hz)");
        }
        return f;
    }
    // The input's encoding where the container takes it, else the nearest.
    const bool wide = inSub == SF_FORMAT_PCM_24 || inSub == SF_FORMAT_PCM_32 || inSub == SF_FORMAT_FLOAT ||
                      inSub == SF_FORMAT_DOUBLE;
    const int wideOrNot = wide ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16;
    for (int sub : {inSub, wideOrNot, int(SF_FORMAT_FLOAT), int(SF_FORMAT_VORBIS), int(SF_FORMAT_PCM_16)})
        if (fits(major | sub, channels, rate)) return major | sub;
    throw Error(describeFormat(major) + " cannot hold " + std::to_string(channels) + " channels at " +
                std::to_string(rate) + " Hz");
}

std::string extensionOf(int format) {
    for (const Container& k : kContainers)
        if ((format & SF_FORMAT_TYPEMASK) == k.major) return k.ext;
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.extension != nullptr)
        return info.extension;
    return "wav";
}

std::string describeFormat(int format) {
    std::string s;
    for (const Container& k : kContainers)
        if ((format & SF_FORMAT_TYPEMASK) == k.major) s = k.shown;
    if (s.empty()) {
        SF_FORMAT_INFO info{};
        info.format = format & SF_FORMAT_TYPEMASK;
        s = sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 ? info.name : "unknown";
    }
    const int sub = format & SF_FORMAT_SUBMASK;
    for (const Encoding& k : kEncodings)
        if (sub == k.sub) return s + " " + k.shown;
    SF_FORMAT_INFO info{};
    info.format = sub;
    if (sub != 0 && sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0) return s + " " + info.name;
    return s;
}

SoundIn::SoundIn(const std::string& path) : path_(path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw Error("no such file: " + path);
    if (std::filesystem::is_directory(path, ec)) throw Error(path + " is a folder, not a sound file");
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr) throw Error("cannot read " + path + ": " + sf_strerror(nullptr));
    std::string refusal;
    if (info_.channels < 1 || info_.channels > 2)
        refusal = path + " has " + std::to_string(info_.channels) + " channels; only mono and stereo are rendered";
    else if (info_.samplerate < 1)
        refusal = path + " gives no sample rate";
    if (!refusal.empty()) {
        sf_close(file_);  // no destructor runs for a constructor that throws
        file_ = nullptr;
        throw Error(refusal);
    }
}

SoundIn::~SoundIn() {
    if (file_ != nullptr) sf_close(file_);
}

int64_t SoundIn::read(float* interleaved, int64_t frames) {
    const sf_count_t n = sf_readf_float(file_, interleaved, frames);
    if (n < 0 || (n == 0 && sf_error(file_) != SF_ERR_NO_ERROR))
        throw Error("cannot read " + path_ + ": " + sf_strerror(file_));
    return n;
}

SoundOut::SoundOut(const std::string& path, int format, int rate, int channels) : path_(path) {
    SF_INFO info{};
    info.format = format;
    info.samplerate = rate;
    info.channels = channels;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) throw Error("cannot write " + path + ": " + sf_strerror(nullptr));
    // Integer files clip rather than wrap; no time-stamped peak chunk, so the
    // same render gives the same bytes.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

SoundOut::~SoundOut() {
    if (file_ != nullptr) sf_close(file_);
}

void SoundOut::write(const float* interleaved, int64_t frames) {
    if (sf_writef_float(file_, interleaved, frames) != frames)
        throw Error("cannot write " + path_ + ": " + sf_strerror(file_));
}

void SoundOut::close() {
    SNDFILE* f = file_;
    file_ = nullptr;
    if (f != nullptr && sf_close(f) != 0) throw Error("cannot finish " + path_);
}

}  // namespace render
