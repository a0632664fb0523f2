/*
 * Builds what the platform needs for a device's virtual display and creates one: a descriptor with
 * the device's pixel size and a physical size from its density, settings with a single 60 Hz mode,
 * and a combined step that checks the size, applies the settings and returns the display or the
 * platform's error.
 */
#include "streaming/virtual_display_builder.h"

#include "platform/dispatch/dispatch_queue.h"

namespace streaming {

platform::VirtualDisplayDescriptor virtualDisplayDescriptor(std::int32_t width, std::int32_t height,
                                                            std::int32_t ppi,
                                                            const std::string& name) {
  platform::VirtualDisplayDescriptor descriptor;
  descriptor.setQueue(platform::DispatchQueue::global(platform::QoS::userInteractive));
  descriptor.setName(name);
  descriptor.setWhitePoint({0.3125, 0.3291});
  descriptor.setBluePrimary({0.1494, 0.0557});
  descriptor.setGreenPrimary({0.2559, 0.6983});
  descriptor.setRedPrimary({0.6797, 0.3203});
  // A side of 0 or less becomes 0 rather than wrapping to a huge unsigned value.
  descriptor.setMaxPixelsHigh(height > 0 ? static_cast<std::uint32_t>(height) : 0);
  descriptor.setMaxPixelsWide(width > 0 ? static_cast<std::uint32_t>(width) : 0);
  if (ppi > 0) {
    // Millimetres are pixels divided by the density times 25.4: for example, 2048 pixels at 264
    // ppi gives about 197 mm.
    descriptor.setSizeInMillimeters({width * 25.4 / ppi, height * 25.4 / ppi});
  }
  descriptor.setSerialNum(1);
  descriptor.setProductID(1);
  descriptor.setVendorID(1);
  return descriptor;
}

namespace {

// One 60 Hz mode of the device's size, halved when the settings (read back) say hiDPI.
void setDisplayMode(platform::VirtualDisplaySettings& settings, std::int32_t width,
                    std::int32_t height) {
  // Integer division rounds down, so a width of 2049 with hiDPI gives a 1024-wide mode.
  const std::int32_t modeWidth = settings.hiDPI() ? width / 2 : width;
  const std::int32_t modeHeight = settings.hiDPI() ? height / 2 : height;
  settings.setModes({platform::VirtualDisplayMode(
      modeWidth > 0 ? static_cast<std::uint32_t>(modeWidth) : 0,
      modeHeight > 0 ? static_cast<std::uint32_t>(modeHeight) : 0, 60.0)});
}

}  // namespace

platform::VirtualDisplaySettings virtualDisplaySettings(std::int32_t width, std::int32_t height,
                                                        bool hiDPI) {
  platform::VirtualDisplaySettings settings;
  settings.setHiDPI(hiDPI);
  setDisplayMode(settings, width, height);
  return settings;
}

std::expected<std::shared_ptr<platform::VirtualDisplay>, platform::DisplayError> makeVirtualDisplay(
    std::int32_t width, std::int32_t height, std::int32_t ppi, bool hiDPI,
    const std::string& name) {
  // Checked before anything is made, because the descriptor would otherwise turn these sides into
  // a maximum of 0.
  if (width <= 0 || height <= 0) {
    return std::unexpected(platform::DisplayError("The size is not positive"));
  }
  platform::VirtualDisplaySettings settings;
  settings.setHiDPI(hiDPI);
  auto display = std::make_shared<platform::VirtualDisplay>(
      virtualDisplayDescriptor(width, height, ppi, name));
  setDisplayMode(settings, width, height);
  // On refusal the platform's reason is returned, and the local display pointer is then released.
  if (!display->applySettings(settings)) {
    return std::unexpected(platform::DisplayError(display->failureReason()));
  }
  return display;
}

}  // namespace streaming
