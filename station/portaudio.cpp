/*
 * Wraps PortAudio for the station. The constructor starts the library with the error stream
 * silenced and fills two tables, capture and playback, from the OSS and ALSA host APIs only. Each
 * table then gets display names made unique by numbering repeats. Every member that reads or
 * rebuilds the tables takes the recursive lock, so RefreshDevices can run while other threads look
 * names up. The free functions call PortAudio and turn a failing code into EPortAudioException
 * whose text is PortAudio's, extended on stream opens with host, rate or descriptor-limit details.
 */
#include "station/portaudio.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "foundation/charset.h"
#include "foundation/fileutils.h"
#include "foundation/stderr_silencer.h"
#include "foundation/types.h"

namespace {

// "{" followed by digits forming a number above 0.
bool IsNumbered(const std::u16string& name) {
  // Only the first brace is examined and the closing brace is not required: "a {3" and "a {007}"
  // count, while "a {0}" and "a {}" do not.
  size_t brace = name.find(u'{');
  if (brace == std::u16string::npos) return false;
  bool any = false, positive = false;
  for (size_t i = brace + 1; i < name.size() && name[i] >= u'0' && name[i] <= u'9'; ++i) {
    any = true;
    if (name[i] != u'0') positive = true;
  }
  return any && positive;
}


void MakeDisplayNames(TPaRTNamesArr& table) {
  std::vector<std::u16string> full;
  full.reserve(table.size());
  for (const auto& r : table) full.push_back(r.FullName);
  // The helper keeps length and order, so unique[i] belongs to table[i].
  auto unique = VekMakeUniqueDeviceNames(full);
  for (size_t i = 0; i < table.size(); ++i) table[i].DisplayName = unique[i];
}

// The member pointer picks the column compared; the first record in table order wins.
int FindIn(const TPaRTNamesArr& table, const std::u16string& name,
           std::u16string TPaRTNameRec::*field) {
  for (const auto& r : table)
    if (r.*field == name) return r.DeviceIndex;
  return -1;
}

std::vector<std::u16string> NamesOf(const TPaRTNamesArr& table) {
  std::vector<std::u16string> names;
  names.reserve(table.size());
  for (const auto& r : table) names.push_back(r.DisplayName);
  return names;
}

}  // namespace

bool VekAcceptedHostApi(const char* name) {
  return name != nullptr && (std::strcmp(name, "OSS") == 0 || std::strcmp(name, "ALSA") == 0);
}

std::vector<std::u16string> VekMakeUniqueDeviceNames(const std::vector<std::u16string>& names) {
  // Works on a copy. Example: ["A","B","A"] becomes ["A {1}","B","A {2}"], and a lone "B" stays as
  // it is.
  std::vector<std::u16string> out = names;
  std::vector<bool> numbered(out.size());
  for (size_t i = 0; i < out.size(); ++i) numbered[i] = IsNumbered(out[i]);
  for (size_t k = 0; k < out.size(); ++k) {
    // Names that already carry a positive number are never renamed. Those renamed here are marked
    // numbered, so later k skip them.
    if (numbered[k]) continue;
    const std::u16string name = out[k];
    bool repeated = false;
    // The scan stops at the first later unnumbered equal name; one is enough to number the whole
    // group.
    for (size_t j = k + 1; j < out.size() && !repeated; ++j)
      repeated = !numbered[j] && out[j] == name;
    if (!repeated) continue;
    int n = 0;
    // Starts at k, so the first occurrence gets {1} and later ones follow in table order.
    for (size_t j = k; j < out.size(); ++j) {
      if (numbered[j] || out[j] != name) continue;
      out[j] = name + u" {" + DaxIntToStrW(++n) + u"}";
      numbered[j] = true;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

TVEKAudioRT::TVEKAudioRT() {
  // The error stream is restored on both paths before anything is thrown.
  int saved = DaxSilenceStdErr();
  try {
    init_result_ = Pa_Initialize();
  } catch (...) {
    DaxRestoreStdErr(saved);
    throw;
  }
  DaxRestoreStdErr(saved);
  // A failed start throws before RefreshDevices, so the tables are never filled without a running
  // library.
  if (init_result_ != paNoError) throw EPortAudioException(PaErrorText(init_result_));
  RefreshDevices();
}

TVEKAudioRT::~TVEKAudioRT() {
  {
    auto g = Lock();
    // The tables are emptied under the lock before the library ends, so a lookup taken after this
    // sees empty tables.
    capture_.clear();
    playback_.clear();
  }
  // Pa_Terminate is paired only with a successful Pa_Initialize.
  if (init_result_ == paNoError) Pa_Terminate();
}

void TVEKAudioRT::RefreshDevices() {
  auto g = Lock();
  // Clearing and refilling under one lock means a reader never sees a half-built table.
  capture_.clear();
  playback_.clear();
  PaHostApiIndex apis = Pa_GetHostApiCount();
  for (PaHostApiIndex a = 0; a < apis; ++a) {
    const PaHostApiInfo* api = Pa_GetHostApiInfo(a);
    if (api == nullptr || !VekAcceptedHostApi(api->name)) continue;
    std::u16string api_name = DaxSysTextToUnicode(api->name);
    for (int d = 0; d < api->deviceCount; ++d) {
      PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(a, d);
      // A negative result is an error code from PortAudio, not a device.
      if (index < 0) continue;
      const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
      if (info == nullptr) continue;
      TPaRTNameRec r;
      r.HostApiIndex = static_cast<uint16_t>(a);
      r.HostApiDeviceIndex = static_cast<uint16_t>(d);
      r.DeviceIndex = static_cast<int16_t>(index);
      r.HostApiName = api_name;
      r.DeviceName = DaxSysTextToUnicode(info->name);
      // Example: host API "ALSA" and device " USB Mic " give FullName "ALSA: USB Mic " and
      // FullTrimmedName "ALSA:USB Mic".
      r.TrimmedName = DaxTrimW(r.DeviceName);
      r.FullName = api_name + u":" + r.DeviceName;
      r.FullTrimmedName = api_name + u":" + r.TrimmedName;
      // A device with both input and output channels lands in both tables.
      if (info->maxInputChannels > 0) capture_.push_back(r);
      if (info->maxOutputChannels > 0) playback_.push_back(r);
    }
  }
  // Each table is numbered on its own, so one device can carry different numbers as input and as
  // output.
  MakeDisplayNames(capture_);
  MakeDisplayNames(playback_);
}

std::vector<std::u16string> TVEKAudioRT::GetInputDeviceNames() const {
  auto g = Lock();
  return NamesOf(capture_);
}
std::vector<std::u16string> TVEKAudioRT::GetOutputDeviceNames() const {
  auto g = Lock();
  return NamesOf(playback_);
}
int TVEKAudioRT::GetInputDeviceCount() const {
  auto g = Lock();
  return static_cast<int>(capture_.size());
}
int TVEKAudioRT::GetOutputDeviceCount() const {
  auto g = Lock();
  return static_cast<int>(playback_.size());
}
int TVEKAudioRT::FindInputDevice(const std::u16string& name) const {
  auto g = Lock();
  return FindIn(capture_, name, &TPaRTNameRec::DisplayName);
}
int TVEKAudioRT::FindOutputDevice(const std::u16string& name) const {
  auto g = Lock();
  return FindIn(playback_, name, &TPaRTNameRec::DisplayName);
}
int TVEKAudioRT::FindInputDeviceAlt(const std::u16string& name) const {
  auto g = Lock();
  return FindIn(capture_, name, &TPaRTNameRec::FullTrimmedName);
}
int TVEKAudioRT::FindOutputDeviceAlt(const std::u16string& name) const {
  auto g = Lock();
  return FindIn(playback_, name, &TPaRTNameRec::FullTrimmedName);
}
// Returns a copy taken under the lock, so the caller may keep it across a refresh.
TPaRTNamesArr TVEKAudioRT::InputDevices() const {
  auto g = Lock();
  return capture_;
}
TPaRTNamesArr TVEKAudioRT::OutputDevices() const {
  auto g = Lock();
  return playback_;
}

// ---------------------------------------------------------------------------

std::string PaErrorText(PaError code) {
  const char* t = Pa_GetErrorText(code);
  // A null text from PortAudio becomes an empty string.
  return t ? std::string(t) : std::string();
}

std::u16string PaErrorTextW(PaError code) { return DaxSysTextToUnicode(Pa_GetErrorText(code)); }

const PaDeviceInfo* PaGetDeviceInfoChecked(PaDeviceIndex index) {
  // A negative index is never passed to PortAudio.
  const PaDeviceInfo* info = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
  if (info == nullptr) throw EPortAudioException("invalid device index");
  return info;
}

std::string PaHostErrorSuffix(PaHostApiTypeId type, long code, const char* text) {
  std::string name;
  // A host API that is not compiled in gives a negative index: no name then.
  PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(type);
  if (api >= 0) {
    const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
    if (info != nullptr && info->name != nullptr) name = info->name;
  }
  // Example: "ALSA", code -9 and text "busy" give "; ALSA: error -9: busy"; an empty text adds
  // nothing after the code.
  std::string s = "; " + name + ": error " + std::to_string(code);
  if (text != nullptr && *text != '\0') s += std::string(": ") + text;
  return s;
}

std::string PaOpenErrorText(PaError code, double sample_rate, int sys_error) {
  std::string text = PaErrorText(code);
  if (code == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
    if (host != nullptr) text += PaHostErrorSuffix(host->hostApiType, host->errorCode, host->errorText);
  } else if (code == paInvalidSampleRate) {
    // Example: a rate of 44100.0 is written as "44100", since to_chars gives the shortest form.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, sample_rate);
    text += ": " + std::string(buf, r.ptr);
  } else if ((sys_error == EMFILE || sys_error == ENFILE) &&
             (code == paBadIODeviceCombination || code == paDeviceUnavailable ||
              code == paInternalError || code == paInsufficientMemory)) {
    // The host API turns a failed device open into one of these codes and
    // keeps no host error; a descriptor limit is the real cause then.
    text += "; system error " + std::to_string(sys_error) + ": " + DaxErrorText(sys_error);
  }
  return text;
}

void PaOpenStreamChecked(PaStream** stream, const PaStreamParameters* input,
                         const PaStreamParameters* output, double sample_rate,
                         unsigned long frames_per_buffer, PaStreamFlags flags,
                         PaStreamCallback* callback, void* user_data) {
  // errno is cleared so that any value after the call comes from the open, and it is read at once
  // before other calls can change it.
  errno = 0;
  PaError rc = Pa_OpenStream(stream, input, output, sample_rate, frames_per_buffer, flags,
                             callback, user_data);
  const int sys_error = errno;
  if (rc != paNoError) {
    *stream = nullptr;
    throw EPortAudioException(PaOpenErrorText(rc, sample_rate, sys_error));
  }
}

void PaStartStreamChecked(PaStream* stream) {
  PaError rc = Pa_StartStream(stream);
  if (rc != paNoError) throw EPortAudioException(PaErrorText(rc));
}

const PaStreamInfo* PaGetStreamInfoChecked(PaStream* stream) {
  // A null stream is refused without calling PortAudio.
  const PaStreamInfo* info = stream ? Pa_GetStreamInfo(stream) : nullptr;
  if (info == nullptr) throw EPortAudioException("Invalid PA stream");
  return info;
}

PaStreamParameters PaMakeStreamParameters(PaDeviceIndex device, int channels,
                                          PaSampleFormat format, PaTime latency) {
  PaStreamParameters p;
  p.device = device;
  p.channelCount = channels;
  p.sampleFormat = format;
  p.suggestedLatency = latency;
  // No host-specific stream info is passed.
  p.hostApiSpecificStreamInfo = nullptr;
  return p;
}
