/*
 * Opens the default playback device through SDL and lets SDL's audio thread pull samples from an
 * Out. The open call asks for the device's own configuration, opens it paused, fills in the
 * callback's state from what was granted, and only then unpauses. The returned stream owns the
 * device, the callback state and one reference to the audio subsystem, and gives them back in that
 * order's reverse need: device first.
 */
#include "server/audio/output.hpp"

#include <SDL.h>

#include <fmt/format.h>

namespace server::audio {
namespace {

// Frames per callback: 10 ms at 48 kHz, fine against a 60 ms target.
constexpr Uint16 kBufferFrames = 480;

// Its address is handed to SDL as user data, so it lives on the heap and stays put when ownership
// moves. The shared pointer keeps the queue alive as long as the device may call.
struct Callback {
  std::shared_ptr<Out> out;
  RenderState state;
  bool float_samples;
};

// SDL gives the length in bytes: 480 stereo float frames are 3,840 bytes, hence 960 samples.
void render_callback(void* user, Uint8* stream, int len) {
  auto* cb = static_cast<Callback*>(user);
  if (cb->float_samples) {
    cb->out->render(cb->state,
                    std::span(reinterpret_cast<float*>(stream), std::size_t(len) / sizeof(float)));
  } else {
    cb->out->render(cb->state, std::span(reinterpret_cast<std::int16_t*>(stream),
                                         std::size_t(len) / sizeof(std::int16_t)));
  }
}

// The destructor body runs before the members are destroyed, so the device is closed while the
// callback state still exists.
class SdlOutput final : public Output {
 public:
  SdlOutput(SDL_AudioDeviceID dev, std::unique_ptr<Callback> cb) : dev_(dev), cb_(std::move(cb)) {}
  ~SdlOutput() override {
    // Waits for a running callback; the queue's lock is never held here.
    SDL_CloseAudioDevice(dev_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  bool lost() const override { return SDL_GetAudioDeviceStatus(dev_) == SDL_AUDIO_STOPPED; }

 private:
  SDL_AudioDeviceID dev_;
  std::unique_ptr<Callback> cb_;
};

std::string format_name(SDL_AudioFormat f) {
  switch (f) {
    case AUDIO_U8:
      return "u8";
    case AUDIO_S8:
      return "i8";
    case AUDIO_U16LSB:
    case AUDIO_U16MSB:
      return "u16";
    case AUDIO_S32LSB:
    case AUDIO_S32MSB:
      return "i32";
    default:
      return fmt::format("0x{:04x}", unsigned(f));
  }
}

// The device's own configuration, or what the driver gives for ours when it
// can't say (ALSA, disk and dummy drivers).
struct Default {
  std::string name = "default device";
  SDL_AudioSpec spec{};
  bool known = false;
};

Default default_config() {
  Default d;
  char* name = nullptr;
  if (SDL_GetDefaultAudioInfo(&name, &d.spec, 0) == 0) {
    d.known = true;
    if (name != nullptr && *name != '\0') {
      d.name = name;
    }
  }
  // SDL allocates the name and the caller frees it; freeing null is harmless when none was given.
  SDL_free(name);
  return d;
}

}  // namespace

std::expected<Opened, Error> open(std::shared_ptr<Out> out) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    return std::unexpected(Error{Error::Kind::Subsystem, SDL_GetError()});
  }
  // Balances the subsystem's reference count on each early return, until the stream takes over
  // that duty.
  struct Quit {
    bool armed = true;
    ~Quit() {
      if (armed) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
      }
    }
  } quit;
  // A negative count means SDL can't list the devices, not that there are none, so only zero ends
  // the attempt.
  if (SDL_GetNumAudioDevices(0) == 0) {
    return std::unexpected(Error{Error::Kind::NoDevice, {}});
  }
  Default d = default_config();
  SDL_AudioSpec want{};
  want.freq = d.known ? d.spec.freq : 48000;
  want.channels = d.known ? d.spec.channels : 2;
  // Anything but float and 16-bit is converted by SDL to float.
  want.format = d.known && d.spec.format == AUDIO_S16SYS ? AUDIO_S16SYS : AUDIO_F32SYS;
  want.samples = kBufferFrames;
  // Checked before opening, because SDL replaces a zero channel count or rate with its own default
  // and would hide the bad configuration.
  if (d.known && want.channels == 0) {
    return std::unexpected(Error{Error::Kind::NoChannels, {}});
  }
  if (d.known && want.freq <= 0) {
    return std::unexpected(Error{Error::Kind::NoRate, {}});
  }
  // The channel count, rate and format here are provisional; the granted ones replace them before
  // the first callback.
  auto cb = std::make_unique<Callback>(Callback{out, RenderState(1, 48000), true});
  want.callback = render_callback;
  want.userdata = cb.get();
  SDL_AudioSpec got{};
  // With a known configuration SDL must deliver exactly what was asked. Otherwise 48 kHz stereo is
  // a guess, and the device may answer with its own rate and channels.
  const int allowed =
      d.known ? 0 : SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE;
  const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &got, allowed);
  if (dev == 0) {
    return std::unexpected(Error{Error::Kind::Device, SDL_GetError()});
  }
  // The configuration's size is judged before its sample format.
  if (got.channels == 0 || got.freq <= 0) {
    // No stream owns the device yet, so it has to be closed by hand here.
    SDL_CloseAudioDevice(dev);
    return std::unexpected(
        Error{got.channels == 0 ? Error::Kind::NoChannels : Error::Kind::NoRate, {}});
  }
  if (got.format != AUDIO_F32SYS && got.format != AUDIO_S16SYS) {
    SDL_CloseAudioDevice(dev);
    return std::unexpected(Error{Error::Kind::Format, format_name(got.format)});
  }
  // The callback can't run before the device is unpaused.
  cb->state = RenderState(got.channels, std::uint32_t(got.freq));
  cb->float_samples = got.format == AUDIO_F32SYS;
  Opened o;
  o.label = fmt::format("{} ({} ch, {} Hz)", d.name, got.channels, got.freq);
  o.stream = std::make_unique<SdlOutput>(dev, std::move(cb));
  quit.armed = false;
  // Comes last, since from here on the audio thread uses the callback state.
  SDL_PauseAudioDevice(dev, 0);
  return o;
}

}  // namespace server::audio
