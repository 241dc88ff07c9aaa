#include "cli/wav_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "cli/cli_error.h"
#include "cli/input_file.h"
#include "cli/progress.h"
#include "readings/channel_threads.h"

namespace zelmor::cli {
namespace {

// What the analysis can take: every linear PCM width and both float widths.
const char* SupportedSubtype(int subtype) {
  // The null pointer for other subtypes is what ProbeWav turns into its error. Adding a width here
  // also means checking BytesPerSample, whose default is 4.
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
  // This query needs no open file: info.format selects the entry and libsndfile fills in the name.
  // An unknown code falls back to its number.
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

// libsndfile reports extensible and 64-bit WAV files as major formats of their own, so all three
// have to be accepted.
bool IsWavMajor(int major) {
  return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
}

// Closes the handle on every way out of ProbeWav, its many throws included.
struct SndFile {
  SNDFILE* file = nullptr;
  ~SndFile() {
    if (file) sf_close(file);
  }
};

// libsndfile keeps the fault of a failed open in one variable of the
// process: files opened on several threads take turns from the open to the
// reading of its message, or one file's message names another's fault.
std::mutex g_open_lock;

SNDFILE* OpenForReading(const std::string& path, SF_INFO* sfinfo) {
  const int fd = OpenInputFile(path, "a WAV file");
  std::memset(sfinfo, 0, sizeof *sfinfo);
  std::lock_guard<std::mutex> hold(g_open_lock);
  // libsndfile closes the descriptor with the file, or at once when it fails.
  SNDFILE* file = sf_open_fd(fd, SFM_READ, sfinfo, SF_TRUE);
  if (!file) {
    throw CliError(path + ": not a WAV file (" + sf_strerror(nullptr) + ")");
  }
  return file;
}

// Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a signed
// int after shifting by 24. Bytes 01 02 00 00 give 513.
uint32_t Le32(const unsigned char* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
uint64_t Le64(const unsigned char* b) { return Le32(b) | uint64_t(Le32(b + 4)) << 32; }

// Data bytes the header declares, by walking the RIFF
// chunks; -1 when the header leaves the length open (0 or 0xFFFFFFFF, as
// streaming writers leave it) or cannot be walked. libsndfile silently
// shortens a claim to what the file holds, so the claim is read here.
int64_t DeclaredDataBytes(const std::string& path) {
  const int fd = OpenInputFile(path, "a WAV file");
  struct stat st {};
  // A size of 0 keeps the walk from starting, so the result stays -1, meaning the length is
  // unknown.
  if (fstat(fd, &st) != 0) st.st_size = 0;
  unsigned char head[12];
  int64_t declared = -1;
  uint64_t ds64_data = 0;
  if (pread(fd, head, 12, 0) == 12 && std::memcmp(head + 8, "WAVE", 4) == 0) {
    const bool rf64 = std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0;
    int64_t at = 12;
    // A bounded walk: a hostile file cannot keep it going.
    for (int chunk = 0; chunk < 4096 && at + 8 <= st.st_size; ++chunk) {
      unsigned char h[8 + 24];
      if (pread(fd, h, 8, at) != 8) break;
      const uint32_t size = Le32(h + 4);
      // The body of ds64 holds the 64-bit RIFF size first and the data size second, 8 bytes in,
      // hence h + 16 counted from the chunk's start. It has to come before the data chunk, where
      // the walk ends.
      if (std::memcmp(h, "ds64", 4) == 0 && pread(fd, h + 8, 24, at + 8) == 24) ds64_data = Le64(h + 16);
      if (std::memcmp(h, "data", 4) == 0) {
        // In a 64-bit file 0xFFFFFFFF means that the real size is in ds64. The mask keeps the
        // result from going negative, which would read as unknown.
        if (rf64 && size == 0xFFFFFFFFu) declared = static_cast<int64_t>(ds64_data & INT64_MAX);
        else if (size != 0 && size != 0xFFFFFFFFu) declared = size;
        break;
      }
      // Chunks are padded to an even length that their size field does not count: a body of 5
      // bytes moves on by 8 + 5 + 1 = 14. The sum is made in 64 bits, so a large size cannot wrap
      // it backwards.
      at += 8 + int64_t{size} + (size & 1);
    }
  }
  close(fd);
  return declared;
}

// The default stands for 32-bit PCM and float32, and holds only for subtypes that SupportedSubtype
// has let through.
int BytesPerSample(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_U8: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 4;
  }
}

// Frames one piece of a spread read takes: small enough that the pieces
// share out evenly over the threads, large enough that a piece's seek costs
// little beside its read.
constexpr int64_t kPieceFrames = int64_t{1} << 15;
// Samples from which a read is spread over threads.
constexpr int64_t kSpreadSamples = int64_t{1} << 22;

}  // namespace

WavInfo ProbeWav(const std::string& path, bool allow_truncated) {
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
  WavInfo info;
  info.path = path;
  info.channels = sfinfo.channels;
  info.rate = sfinfo.samplerate;
  info.frames = sfinfo.frames;
  info.declared_frames = sfinfo.frames;
  info.format = name;
  const int64_t declared = DeclaredDataBytes(path);
  // 1000000 declared bytes of 16-bit stereo make 1000000 / (2 * 2) = 250000 frames. An unknown
  // length leaves the declared count equal to the real one, so the file is not taken as cut short.
  if (declared >= 0 && sfinfo.channels > 0) {
    info.declared_frames = declared / (int64_t{BytesPerSample(subtype)} * sfinfo.channels);
  }
  if (info.declared_frames > info.frames) {
    const std::string what = path + ": cut short: the header declares " + std::to_string(info.declared_frames) +
                             " frames, the file holds " + std::to_string(info.frames);
    if (!allow_truncated) throw CliError(what + " (--allow-truncated reads those)");
    fprintf(stderr, "zelmor: warning: %s; reading those\n", what.c_str());
  }
  // Tested after truncation, so a file cut down to nothing is reported as cut short; with
  // allow_truncated it still ends here.
  if (sfinfo.frames <= 0 || sfinfo.channels < 1) throw CliError(path + ": holds no samples");
  if (sfinfo.samplerate <= 0) throw CliError(path + ": has no sample rate");
  return info;
}

WavReader::WavReader(const WavInfo& info) : info_(info) {
  SF_INFO sfinfo;
  file_ = OpenForReading(info.path, &sfinfo);
}

WavReader::~WavReader() {
  if (file_) sf_close(file_);
}

bool WavReader::ReadSpread(int64_t start, int64_t frames, int threads, float* out, bool show_progress) {
  const int channels = info_.channels;
  const int64_t pieces = (frames + kPieceFrames - 1) / kPieceFrames;
  // A handle of libsndfile's own per worker, each seeking to its pieces:
  // the values are libsndfile's, whichever thread reads them.
  std::vector<SndFile> handles(static_cast<size_t>(threads));
  Progress progress("reading", show_progress && frames * channels > (1 << 24) ? frames / info_.rate : 0, "s");
  std::atomic<int64_t> done{0};
  try {
    readings::EachIndex(pieces, threads, [&](int64_t i, int worker) {
      SndFile& h = handles[static_cast<size_t>(worker)];
      if (!h.file) {
        SF_INFO sfinfo;
        h.file = OpenForReading(info_.path, &sfinfo);
      }
      const int64_t first = i * kPieceFrames;
      const int64_t count = std::min(kPieceFrames, frames - first);
      if (sf_seek(h.file, start + first, SEEK_SET) != start + first ||
          sf_readf_float(h.file, out + first * channels, count) != count) {
        throw CliError(info_.path + ": a piece could not be read");
      }
      const int64_t so_far = done += count;
      // The bar is drawn from the calling thread alone.
      if (worker == 0) progress.Update(so_far / info_.rate);
    });
  } catch (const CliError&) {
    return false;
  }
  return true;
}

void WavReader::Read(int64_t start, int64_t end, float scale, SampleBlock& block, bool show_progress) {
  if (start < 0 || end > info_.frames || end <= start) {
    throw CliError(info_.path + ": the window holds no frames");
  }
  const int64_t frames = end - start;
  if (frames * info_.channels > kMaxBlockSamples) {
    throw CliError(info_.path + ": the window holds " + std::to_string(frames * info_.channels) +
                   " samples, more than the " + std::to_string(kMaxBlockSamples) +
                   " analysed at once; choose a shorter --window, or --every SECONDS");
  }
  block.info = info_;
  block.first_frame = start;
  block.frames = frames;
  block.samples.resize(static_cast<size_t>(frames * info_.channels));
  // Threads only for a long block: the intervals of --every already run
  // side by side, and a thread's start and handle cost more than a short
  // block's read. Where a worker cannot open, seek or read its pieces (a
  // file cut since it was opened), the block is read again on one handle,
  // which names the fault as it always has.
  const int64_t pieces = (frames + kPieceFrames - 1) / kPieceFrames;
  const int threads = frames * info_.channels < kSpreadSamples
                          ? 1
                          : static_cast<int>(std::min<int64_t>(readings::ThreadsForFrames(frames), pieces));
  if (threads > 1 && ReadSpread(start, frames, threads, block.samples.data(), show_progress)) {
    if (scale != 1.0f) {
      for (float& s : block.samples) s *= scale;
    }
    return;
  }
  if (start != position_) {
    if (sf_seek(file_, start, SEEK_SET) < 0) {
      throw CliError(info_.path + ": cannot seek to frame " + std::to_string(start));
    }
    position_ = start;
  }
  int64_t done = 0;
  // Only a long block is worth a bar.
  Progress progress("reading", show_progress && frames * info_.channels > (1 << 24) ? frames / info_.rate : 0, "s");
  while (done < frames) {
    const int64_t want = std::min<int64_t>(frames - done, 1 << 16);
    const sf_count_t got = sf_readf_float(file_, block.samples.data() + done * info_.channels, want);
    if (got <= 0) {
      position_ = -1;
      throw CliError(info_.path + ": the file ends early, at frame " + std::to_string(start + done));
    }
    done += got;
    progress.Update(done / info_.rate);
  }
  position_ = end;
  if (scale != 1.0f) {
    for (float& s : block.samples) s *= scale;
  }
}

// For a single window: the file is opened and closed within the call, and a long read shows its
// bar.
SampleBlock ReadWavBlock(const WavInfo& info, int64_t start, int64_t end, float scale) {
  SampleBlock block;
  WavReader(info).Read(start, end, scale, block, true);
  return block;
}

namespace {

// libsndfile words a failed system call "System error : <reason>."; the
// command words it as it does for every other output.
std::string WriteReason(SNDFILE* file) {
  std::string reason = sf_strerror(file);
  const std::string system = "System error : ";
  if (reason.rfind(system, 0) == 0) {
    reason.erase(0, system.size());
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
  }
  return reason;
}

}  // namespace

WavWriter::WavWriter(int fd, const std::string& path, int channels, int rate, int subtype)
    : path_(path) {
  SF_INFO sfinfo;
  std::memset(&sfinfo, 0, sizeof sfinfo);
  sfinfo.channels = channels;
  sfinfo.samplerate = rate;
  sfinfo.format = SF_FORMAT_WAV | subtype;
  std::lock_guard<std::mutex> hold(g_open_lock);
  file_ = sf_open_fd(fd, SFM_WRITE, &sfinfo, SF_FALSE);
  if (!file_) throw CliError(path_ + ": cannot write a WAV file (" + sf_strerror(nullptr) + ")");
}

// Covers the case where an exception skipped Close; the result of sf_close is dropped here because
// a destructor should not throw.
WavWriter::~WavWriter() {
  if (file_) sf_close(file_);
}

void WavWriter::WriteFloat(const float* frames, int64_t count) {
  if (sf_writef_float(file_, frames, count) != count) {
    throw CliError(path_ + ": writing failed (" + WriteReason(file_) + ")");
  }
}

void WavWriter::WriteInt(const int32_t* frames, int64_t count) {
  if (sf_writef_int(file_, frames, count) != count) {
    throw CliError(path_ + ": writing failed (" + WriteReason(file_) + ")");
  }
}

// Calling it twice does no harm. The handle is cleared before the throw so that the destructor
// does not close it again, and the message comes from the code because the handle is gone.
void WavWriter::Close() {
  if (!file_) return;
  const int rc = sf_close(file_);
  file_ = nullptr;
  if (rc != 0) throw CliError(path_ + ": finishing the file failed (" + sf_error_number(rc) + ")");
}

}  // namespace zelmor::cli
