#include "tools/render/audio_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tools/render/effect.h"
#include "tools/render/error.h"

namespace render {
namespace {


// What libsndfile 1.2 opens for writing: MPEG layer III only at the MPEG-1,
// 2 and 2.5 rates, Opus only at the rates its codec runs at (it refuses
// others rather than converting).
constexpr int kMp3Rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 0};
constexpr int kOpusRates[] = {48000, 24000, 16000, 12000, 8000, 0};

constexpr Container kContainers[] = {
    {"wav", SF_FORMAT_WAV, 0, {"wav", nullptr}, "WAV", nullptr},
    {"flac", SF_FORMAT_FLAC, 0, {"flac", nullptr}, "FLAC", nullptr},
    {"aiff", SF_FORMAT_AIFF, 0, {"aiff", "aif"}, "AIFF", nullptr},
    {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS, {"ogg", "oga"}, "Ogg Vorbis", nullptr},
    {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS, {"opus", nullptr}, "Opus", kOpusRates},
    {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, {"mp3", nullptr}, "MP3", kMp3Rates},
};
const Container& kWav = kContainers[0];
const Container& kOpus = kContainers[4];
const Container& kMp3 = kContainers[5];

struct Alias {
    const char* name;
    const Container* container;
};
const Alias kAliases[] = {{"aif", &kContainers[2]}, {"oga", &kContainers[3]}};

struct Encoding {
    const char* name;
    int sub;
    const char* shown;
};
constexpr Encoding kEncodings[] = {
    {"16", SF_FORMAT_PCM_16, "16-bit"}, {"24", SF_FORMAT_PCM_24, "24-bit"}, {"float", SF_FORMAT_FLOAT, "float"},
    {"32f", SF_FORMAT_FLOAT, "float"},  {"vorbis", SF_FORMAT_VORBIS, "Vorbis"},
};
// The encodings a container may be asked for, in the order messages list them.
constexpr Encoding kOffered[] = {kEncodings[0], kEncodings[1], kEncodings[2]};

// Constant bit rates of MP3, by MPEG version (MPEG-1 from 32 kHz, MPEG-2
// from 16 kHz, MPEG-2.5 below), with the top of each range: libsndfile maps
// its compression level 0..1 linearly from that top down to the lowest.
struct Mp3Rates {
    int fromRate;
    int kbps[15];  // 0-terminated
    int defaultKbps;
};
constexpr Mp3Rates kMp3Bitrates[] = {
    {32000, {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}, 192},
    {16000, {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}, 96},
    {0, {8, 16, 24, 32, 40, 48, 56, 64, 0}, 48},
};
// libsndfile gives Opus 6 to 256 kbps per channel over the same level.
constexpr int kOpusLowestPerChannel = 6, kOpusHighestPerChannel = 256;

const Mp3Rates& mp3RatesAt(int rate) {
    for (const Mp3Rates& m : kMp3Bitrates)
        if (rate >= m.fromRate) return m;
    return kMp3Bitrates[2];
}

// Opus's default per channel: about 64 kbps at full band, less where the
// codec's band is narrower.
int opusDefaultPerChannel(int rate) {
    switch (rate) {
        case 48000: return 64;
        case 24000: return 32;
        case 16000: return 24;
        case 12000: return 16;
        default: return 12;
    }
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string kHz(int rate) {
    char b[16];
    std::snprintf(b, sizeof b, "%g", rate / 1000.0);
    return b;
}

// "8, 11.025 and 48 kHz" / "32, 40 or 48 kbps"
template <typename Shown>
std::string listOf(const int* values, const char* last, Shown shown) {
    std::string s;
    for (const int* v = values; *v != 0; ++v) s += (v == values ? "" : v[1] == 0 ? std::string(" ") + last + " " : ", ") + shown(*v);
    return s;
}

bool fits(int format, int channels, int rate) {
    SF_INFO i{};
    i.format = format;
    i.channels = channels;
    i.samplerate = rate;
    return sf_format_check(&i) != 0;
}

// Encodings of lossy codecs: an input's never carries over into another container.
bool isCodec(int sub) {
    return sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS || sub == SF_FORMAT_MPEG_LAYER_I ||
           sub == SF_FORMAT_MPEG_LAYER_II || sub == SF_FORMAT_MPEG_LAYER_III;
}

std::string encodingName(int sub) {
    for (const Encoding& k : kEncodings)
        if (sub == k.sub) return k.shown;
    SF_FORMAT_INFO info{};
    info.format = sub;
    if (sub != 0 && sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0) return info.name;
    return "";
}

int checkedBitrate(const Container& c, int kbps, int channels, int rate) {
    if (&c == &kMp3) {
        const Mp3Rates& m = mp3RatesAt(rate);
        if (kbps == 0) return m.defaultKbps;
        for (const int* k = m.kbps; *k != 0; ++k)
            if (*k == kbps) return kbps;
        throw Error("MP3 at " + std::to_string(rate) + " Hz takes " +
                    listOf(m.kbps, "or", [](int v) { return std::to_string(v); }) + " kbps, not " +
                    std::to_string(kbps));
    }
    if (kbps == 0) return opusDefaultPerChannel(rate) * channels;
    const int lo = kOpusLowestPerChannel * channels, hi = kOpusHighestPerChannel * channels;
    if (kbps < lo || kbps > hi)
        throw Error("Opus takes " + std::to_string(lo) + " to " + std::to_string(hi) + " kbps for " +
                    std::to_string(channels) + (channels == 1 ? " channel" : " channels") + ", not " +
                    std::to_string(kbps));
    return kbps;
}

// libsndfile's compression level for a bit rate. It truncates the rate it
// derives from the level, so aim half a unit above.
double compressionLevel(const OutputFormat& f, int rate, int channels) {
    double level;
    if (f.container == &kMp3) {
        const Mp3Rates& m = mp3RatesAt(rate);
        int top = 0, bottom = m.kbps[0];
        for (const int* k = m.kbps; *k != 0; ++k) top = *k;
        level = (top - (f.bitrateKbps + 0.5)) / (top - bottom);
    } else {
        const double perChannel = f.bitrateKbps * 1000.0 / channels;
        level = 1.0 - (perChannel + 0.5 - kOpusLowestPerChannel * 1000.0) /
                          ((kOpusHighestPerChannel - kOpusLowestPerChannel) * 1000.0);
    }
    return std::fmin(1.0, std::fmax(0.0, level));
}

}  // namespace

FormatRequest parseFormat(const std::string& text) {
    const std::string t = lower(trim(text));
    const size_t colon = t.find(':');
    const std::string c = t.substr(0, colon), e = colon == std::string::npos ? "" : t.substr(colon + 1);
    const char* containers = "give wav, flac, aiff, ogg, opus or mp3, with :16, :24 or :float where the container holds it";
    if (t.empty()) throw Error("an empty value; " + std::string(containers));
    if (c.empty()) throw Error(settings::quoted(text) + " names no container; give one before the colon, as in wav:24");
    FormatRequest f;
    for (const Container& k : kContainers)
        if (c == k.name) f.container = &k;
    for (const Alias& a : kAliases)
        if (c == a.name) f.container = a.container;
    if (f.container == nullptr) throw Error("unknown format " + settings::quoted(c) + "; " + containers);
    if (colon != std::string::npos && e.empty())
        throw Error(settings::quoted(text) + " names no encoding after the colon; give " + c + ":16, :24 or :float, or " + c + " alone");
    if (!e.empty()) {
        for (const Encoding& k : kEncodings)
            if (e == k.name) f.sub = k.sub;
        if (f.sub == 0) throw Error("unknown sample encoding " + settings::quoted(e) + "; give 16, 24 or float");
    }
    return f;
}

std::string extensionList() {
    std::vector<std::string> all;
    for (const Container& k : kContainers)
        for (const char* x : k.exts)
            if (x != nullptr) all.push_back(std::string(".") + x);
    std::string s;
    for (size_t i = 0; i < all.size(); ++i) s += (i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") + all[i];
    return s;
}

bool hasExtension(const Container& c, const std::string& ext) {
    const std::string e = lower(!ext.empty() && ext[0] == '.' ? ext.substr(1) : ext);
    for (const char* x : c.exts)
        if (x != nullptr && e == x) return true;
    return false;
}

const Container& containerOfName(const std::string& path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    if (ext.size() <= 1) throw Error(settings::quoted(path) + " has no extension to tell the format by; name it " + extensionList());
    for (const Container& k : kContainers)
        if (hasExtension(k, ext)) return k;
    throw Error("unknown output extension " + settings::quoted(ext) + "; name the output " + extensionList());
}

const Container* containerOf(int format) {
    const int major = format & SF_FORMAT_TYPEMASK, sub = format & SF_FORMAT_SUBMASK;
    if (major == SF_FORMAT_WAVEX) return &kWav;  // extensible WAV: written back as plain WAV
    for (const Container& k : kContainers)
        if (k.major == major && (k.codec == 0 || k.codec == sub)) return &k;
    return nullptr;
}

OutputFormat chooseFormat(const Container& c, int requestedSub, int inputFormat, int channels, int rate,
                          int bitrateKbps, const std::string& inputName) {
    OutputFormat f;
    f.container = &c;
    if (c.codec != 0) {
        const bool hasBitrate = &c == &kMp3 || &c == &kOpus;
        if (requestedSub != 0 && requestedSub != c.codec)
            throw Error(std::string(c.shown) + " takes no sample encoding; give --format " + c.name +
                        (hasBitrate ? " (and --bitrate KBPS for its bit rate)" : ""));
        if (c.rates != nullptr) {
            bool ok = false;
            for (const int* r = c.rates; *r != 0; ++r) ok = ok || *r == rate;
            if (!ok)
                throw Error(std::string(c.shown) + " runs only at " + listOf(c.rates, "and", kHz) + " kHz, and " +
                            settings::quoted(inputName) + " is at " + std::to_string(rate) + " Hz; choose another format");
        }
        if (!hasBitrate && bitrateKbps != 0)
            throw Error(std::string("--bitrate is for MP3 and Opus outputs; ") + c.shown + " takes none");
        f.format = c.major | c.codec;
        if (!fits(f.format, channels, rate))
            throw Error(std::string(c.shown) + " cannot hold " + std::to_string(channels) + " channels at " +
                        std::to_string(rate) + " Hz");
        if (hasBitrate) f.bitrateKbps = checkedBitrate(c, bitrateKbps, channels, rate);
        return f;
    }
    if (bitrateKbps != 0) throw Error(std::string("--bitrate is for MP3 and Opus outputs; ") + c.shown + " has none");
    if (requestedSub != 0) {
        f.format = c.major | requestedSub;
        if (!fits(f.format, channels, rate)) {
            std::string takes;
            int n = 0;
            for (const Encoding& k : kOffered)
                if (fits(c.major | k.sub, channels, rate)) takes += std::string(n++ ? ", :" : ":") + k.name;
            const size_t comma = takes.rfind(", ");
            if (comma != std::string::npos) takes.replace(comma, 2, " or ");
            throw Error(std::string(c.shown) + " cannot hold " + encodingName(requestedSub) + " samples; it takes " +
                        (takes.empty() ? "none of :16, :24, :float" : takes));
        }
        return f;
    }
    // The input's encoding where the container takes it, else the nearest.
    const int inSub = isCodec(inputFormat & SF_FORMAT_SUBMASK) ? 0 : inputFormat & SF_FORMAT_SUBMASK;
    const bool wide = inSub == SF_FORMAT_PCM_24 || inSub == SF_FORMAT_PCM_32 || inSub == SF_FORMAT_FLOAT ||
                      inSub == SF_FORMAT_DOUBLE;
    const int wideOrNot = wide ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16;
    for (int sub : {inSub, wideOrNot, int(SF_FORMAT_FLOAT), int(SF_FORMAT_PCM_16)}) {
        if (sub != 0 && fits(c.major | sub, channels, rate)) {
            f.format = c.major | sub;
            return f;
        }
    }
    throw Error(std::string(c.shown) + " cannot hold " + std::to_string(channels) + " channels at " +
                std::to_string(rate) + " Hz");
}

std::string describeFormat(const OutputFormat& f) {
    if (f.container == nullptr) return describeFormat(f.format);
    if (f.bitrateKbps != 0) return std::string(f.container->shown) + " " + std::to_string(f.bitrateKbps) + " kbps";
    if (f.container->codec != 0) return f.container->shown;
    const std::string enc = encodingName(f.format & SF_FORMAT_SUBMASK);
    return enc.empty() ? f.container->shown : std::string(f.container->shown) + " " + enc;
}

std::string describeFormat(int format) {
    const Container* c = containerOf(format);
    if (c != nullptr && (format & SF_FORMAT_TYPEMASK) == c->major) {
        OutputFormat f;
        f.container = c;
        f.format = format;
        return describeFormat(f);
    }
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    std::string s = sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 ? info.name : "an unknown format";
    const std::string enc = encodingName(format & SF_FORMAT_SUBMASK);
    return enc.empty() ? s : s + " " + enc;
}

std::shared_ptr<InputFile> InputFile::open(const std::string& path) {
    std::shared_ptr<InputFile> f(new InputFile);
    f->path_ = path;
    // A FIFO waits here for its writer; a signal ends the program meanwhile.
    f->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->fd_ < 0) {
        const int e = errno;
        if (e == ENOENT) throw Error("no such file: " + settings::quoted(path));
        throw Error("cannot open " + settings::quoted(path) + ": " + std::strerror(e));
    }
    if (fstat(f->fd_, &f->st_) != 0) throw Error("cannot read " + settings::quoted(path) + ": " + std::strerror(errno));
    if (S_ISDIR(f->st_.st_mode)) throw Error(settings::quoted(path) + " is a folder, not a sound file");
    f->seekable_ = S_ISREG(f->st_.st_mode);
    return f;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

sf_count_t SoundIn::length(void* self) {
    struct stat st {};
    return fstat(static_cast<SoundIn*>(self)->file_->fd_, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : 0;
}
sf_count_t SoundIn::seek(sf_count_t offset, int whence, void* self) {
    SoundIn& s = *static_cast<SoundIn*>(self);
    const int64_t base = whence == SEEK_CUR ? s.at_ : whence == SEEK_END ? length(self) : 0;
    if (base + offset >= 0) s.at_ = base + offset;
    return s.at_;
}
sf_count_t SoundIn::readBytes(void* to, sf_count_t count, void* self) {
    SoundIn& s = *static_cast<SoundIn*>(self);
    sf_count_t got = 0;
    while (got < count) {
        const ssize_t n = pread(s.file_->fd_, static_cast<char*>(to) + got, static_cast<size_t>(count - got), s.at_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
        s.at_ += n;
    }
    return got;
}
sf_count_t SoundIn::writeBytes(const void*, sf_count_t, void*) { return 0; }
sf_count_t SoundIn::tell(void* self) { return static_cast<SoundIn*>(self)->at_; }

SoundIn::SoundIn(const std::shared_ptr<InputFile>& file) : file_(file) {
    const std::string& path = file->path();
    if (file->seekable_) {
        // Each reader at its own place in the one open file.
        static SF_VIRTUAL_IO io{&SoundIn::length, &SoundIn::seek, &SoundIn::readBytes, &SoundIn::writeBytes, &SoundIn::tell};
        sf_ = sf_open_virtual(&io, SFM_READ, &info_, this);
    } else {
        if (file->taken_)
            throw Error(settings::quoted(path) + " is a pipe, which reads once; render it to one output, or copy it to a file first");
        file->taken_ = true;
        sf_ = sf_open_fd(file->fd_, SFM_READ, &info_, SF_FALSE);
    }
    if (sf_ == nullptr) throw Error("cannot read " + settings::quoted(path) + ": " + sf_strerror(nullptr));
    std::string refusal;
    if (info_.channels < 1 || info_.channels > 2)
        refusal = settings::quoted(path) + " has " + std::to_string(info_.channels) + " channels; only mono and stereo are rendered";
    else if (info_.samplerate < 1 || info_.samplerate > kHighestFileRate)
        refusal = settings::quoted(path) + " says its sample rate is " + std::to_string(info_.samplerate) +
                  " Hz; sound files run at 1 to " + std::to_string(kHighestFileRate) + " Hz";
    if (!refusal.empty()) {
        sf_close(sf_);  // no destructor runs for a constructor that throws
        sf_ = nullptr;
        throw Error(refusal);
    }
}

SoundIn::~SoundIn() {
    if (sf_ != nullptr) sf_close(sf_);
}

int64_t SoundIn::read(float* interleaved, int64_t frames) {
    const sf_count_t n = sf_readf_float(sf_, interleaved, frames);
    if (n < 0 || (n == 0 && sf_error(sf_) != SF_ERR_NO_ERROR))
        throw Error("cannot read " + settings::quoted(file_->path()) + ": " + sf_strerror(sf_));
    return n;
}

SoundOut::SoundOut(int fd, const std::string& path, const OutputFormat& format, int rate, int channels) : path_(path) {
    SF_INFO info{};
    info.format = format.format;
    info.samplerate = rate;
    info.channels = channels;
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file_ == nullptr) {
        ::close(fd);
        throw Error("cannot write " + settings::quoted(path) + ": " + sf_strerror(nullptr));
    }
    // Integer files clip rather than wrap; no time-stamped peak chunk, so the
    // same render gives the same bytes.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    std::string refusal;
    if (format.container == &kMp3) {
        // libsndfile's MP3 default is variable; the renderer's bit rate is constant.
        int mode = SF_BITRATE_MODE_CONSTANT;
        sf_command(file_, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        if (sf_command(file_, SFC_GET_BITRATE_MODE, nullptr, 0) != mode) refusal = "a constant bit rate";
    }
    if (refusal.empty() && format.bitrateKbps != 0) {
        double level = compressionLevel(format, rate, channels);
        if (sf_command(file_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE)
            refusal = std::to_string(format.bitrateKbps) + " kbps";
    }
    if (!refusal.empty()) {
        sf_close(file_);
        file_ = nullptr;
        throw Error("cannot write " + settings::quoted(path) + ": libsndfile refused " + refusal);
    }
}

SoundOut::~SoundOut() {
    if (file_ != nullptr) sf_close(file_);
}

void SoundOut::write(const float* interleaved, int64_t frames) {
    if (sf_writef_float(file_, interleaved, frames) != frames)
        throw Error("cannot write " + settings::quoted(path_) + ": " + sf_strerror(file_));
}

void SoundOut::close() {
    SNDFILE* f = file_;
    file_ = nullptr;
    if (f != nullptr && sf_close(f) != 0) throw Error("cannot finish " + settings::quoted(path_) + ": " + sf_strerror(nullptr));
}

}  // namespace render
