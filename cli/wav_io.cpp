#include "wav_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli_error.h"
#include "progress.h"

namespace zelmor::cli {
namespace {

// What the analysis can take: every linear PCM width and both float widths.
const char* SupportedSubtype(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_U8: return "PCM 8-bit";
    case SF_FORMAT_PCM_16: return "PCM 16-bit";
    case SF_FORMAT_PCM_24: return "PCM 24-bit";
    case SF_FORMAT_PCM_32: return "PCM 32-bit";
    case SF_FORMAT_FLOAT: return "float32";
    case SF_FORMAT_DOUBLE: return "float64";
    default: return nullptr;
  }
}

std::string SubtypeName(int subtype) {
  SF_FORMAT_INFO info;
  info.format = subtype;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) {
    return info.name;
  }
  return "format code " + std::to_string(subtype);
}

std::string MajorName(int major) {
  SF_FORMAT_INFO info;
  info.format = major;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) {
    return info.name;
  }
  return "another format";
}

bool IsWavMajor(int major) {
  return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
}

struct SndFile {
  SNDFILE* file = nullptr;
  ~SndFile() {
    if (file) sf_close(file);
  }
};

SNDFILE* OpenForReading(const std::string& path, SF_INFO* sfinfo) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    throw CliError(path + ": " + (errno == ENOENT ? std::string("no such file") : std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) throw CliError(path + ": is a folder, not a WAV file");
  if (access(path.c_str(), R_OK) != 0) {
    throw CliError(path + ": cannot read (" + std::strerror(errno) + ")");
  }
  std::memset(sfinfo, 0, sizeof *sfinfo);
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, sfinfo);
  if (!file) {
    throw CliError(path + ": not a WAV file (" + sf_strerror(nullptr) + ")");
  }
  return file;
}

}  // namespace

WavInfo ProbeWav(const std::string& path) {
  SF_INFO sfinfo;
  SndFile f;
  f.file = OpenForReading(path, &sfinfo);
  const int major = sfinfo.format & SF_FORMAT_TYPEMASK;
  const int subtype = sfinfo.format & SF_FORMAT_SUBMASK;
  if (!IsWavMajor(major)) {
    throw CliError(path + ": not a WAV file (it is " + MajorName(major) + ")");
  }
  if (sfinfo.channels > kMaxChannels) {
    throw CliError(path + ": has " + std::to_string(sfinfo.channels) +
                   " channels; the acquisition takes at most 32");
  }
  const char* name = SupportedSubtype(subtype);
  if (!name) {
    throw CliError(path + ": unsupported sample format (" + SubtypeName(subtype) +
                   "); use PCM 8/16/24/32-bit or float");
  }
  if (sfinfo.frames <= 0 || sfinfo.channels < 1) throw CliError(path + ": holds no samples");
  if (sfinfo.samplerate <= 0) throw CliError(path + ": has no sample rate");
  WavInfo info;
  info.path = path;
  info.channels = sfinfo.channels;
  info.rate = sfinfo.samplerate;
  info.frames = sfinfo.frames;
  info.format = name;
  return info;
}

SampleBlock ReadWavBlock(const WavInfo& info, int64_t start, int64_t end, float scale) {
  if (start < 0 || end > info.frames || end <= start) {
    throw CliError(info.path + ": the window holds no frames");
  }
  const int64_t frames = end - start;
  if (frames * info.channels > INT32_MAX) {
    throw CliError(info.path + ": the window holds " + std::to_string(frames * info.channels) +
                   " samples, more than the 2147483647 one block can hold; choose a shorter --window");
  }
  SF_INFO sfinfo;
  SndFile f;
  f.file = OpenForReading(info.path, &sfinfo);
  if (sf_seek(f.file, start, SEEK_SET) < 0) {
    throw CliError(info.path + ": cannot seek to frame " + std::to_string(start));
  }
  SampleBlock block;
  block.info = info;
  block.first_frame = start;
  block.frames = frames;
  block.samples.resize(static_cast<size_t>(frames * info.channels));
  int64_t done = 0;
  // Only a long recording is worth a bar.
  Progress progress("reading", frames * info.channels > (1 << 24) ? frames / info.rate : 0, "s");
  while (done < frames) {
    const int64_t want = std::min<int64_t>(frames - done, 1 << 16);
    const sf_count_t got = sf_readf_float(f.file, block.samples.data() + done * info.channels, want);
    if (got <= 0) {
      throw CliError(info.path + ": the file ends early, at frame " + std::to_string(start + done));
    }
    done += got;
    progress.Update(done / info.rate);
  }
  if (scale != 1.0f) {
    for (float& s : block.samples) s *= scale;
  }
  return block;
}

WavWriter::WavWriter(int fd, const std::string& path, int channels, int rate, int subtype)
    : path_(path) {
  SF_INFO sfinfo;
  std::memset(&sfinfo, 0, sizeof sfinfo);
  sfinfo.channels = channels;
  sfinfo.samplerate = rate;
  sfinfo.format = SF_FORMAT_WAV | subtype;
  file_ = sf_open_fd(fd, SFM_WRITE, &sfinfo, SF_FALSE);
  if (!file_) throw CliError(path_ + ": cannot write a WAV file (" + sf_strerror(nullptr) + ")");
}

WavWriter::~WavWriter() {
  if (file_) sf_close(file_);
}

void WavWriter::WriteFloat(const float* frames, int64_t count) {
  if (sf_writef_float(file_, frames, count) != count) {
    throw CliError(path_ + ": writing failed (" + sf_strerror(file_) + ")");
  }
}

void WavWriter::WriteInt(const int32_t* frames, int64_t count) {
  if (sf_writef_int(file_, frames, count) != count) {
    throw CliError(path_ + ": writing failed (" + sf_strerror(file_) + ")");
  }
}

void WavWriter::Close() {
  if (!file_) return;
  const int rc = sf_close(file_);
  file_ = nullptr;
  if (rc != 0) throw CliError(path_ + ": finishing the file failed (" + sf_error_number(rc) + ")");
}

}  // namespace zelmor::cli
