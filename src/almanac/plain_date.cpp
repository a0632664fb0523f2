/*
 * Builds plain dates by way of the region-bound `DateInRegion` factories, keeping only the instant
 * of the date they make and dropping its region. When a factory fails, the plain factory returns
 * no date as well. The region is never stored: `region()` reads the library's default each time. A
 * custom formatter sits in a shared box; setting it swaps in a new box rather than writing into
 * the old one.
 */
#include "almanac/plain_date.h"

#include "almanac/almanac.h"
#include "almanac/date_in_region.h"

namespace almanac {

// Compilation stops here if either date type no longer meets the `DateKind` requirements.
static_assert(DateKind<PlainDate>);
static_assert(DateKind<DateInRegion>);

namespace {

// A failed build stays absent instead of becoming a default date; a built one keeps only its
// instant.
std::optional<PlainDate> instantOf(const std::optional<DateInRegion>& date) {
  if (!date) return std::nullopt;
  return PlainDate(date->date());
}

}  // namespace

std::optional<PlainDate> PlainDate::fromString(std::string_view text,
                                               const std::optional<std::string>& format,
                                               const Region& region) {
  return instantOf(DateInRegion::fromString(text, format, region));
}

std::optional<PlainDate> PlainDate::fromStringWithFormats(
    std::string_view text, const std::optional<std::vector<std::string>>& formats,
    const Region& region) {
  return instantOf(DateInRegion::fromStringWithFormats(text, formats, region));
}

PlainDate PlainDate::fromSeconds(double seconds, const Region& region) {
  return PlainDate(DateInRegion::fromSeconds(seconds, region).date());
}

PlainDate PlainDate::fromMilliseconds(std::int64_t milliseconds, const Region& region) {
  return PlainDate(DateInRegion::fromMilliseconds(milliseconds, region).date());
}

std::optional<PlainDate> PlainDate::fromComponentsBuilder(
    const std::function<void(platform::DateComponents&)>& builder,
    const std::optional<Region>& region) {
  return instantOf(DateInRegion::fromComponentsBuilder(builder, region));
}

std::optional<PlainDate> PlainDate::fromComponents(const platform::DateComponents& components,
                                                   const std::optional<Region>& region) {
  return instantOf(DateInRegion::fromComponents(components, region));
}

std::optional<PlainDate> PlainDate::fromNumbers(std::int64_t year, std::int64_t month,
                                                std::int64_t day, std::int64_t hour,
                                                std::int64_t minute, std::int64_t second,
                                                std::int64_t nanosecond, const Region& region) {
  return instantOf(
      DateInRegion::fromNumbers(year, month, day, hour, minute, second, nanosecond, region));
}

Region PlainDate::region() const {
  return Almanac::defaultRegion();
}

// With no box yet, or a box holding something other than a formatter pointer, the answer is null.
std::shared_ptr<platform::DateFormatter> PlainDate::customFormatter() const {
  if (!attachedFormatter_) return nullptr;
  return attachedFormatter_->valueAs<std::shared_ptr<platform::DateFormatter>>().value_or(nullptr);
}

void PlainDate::setCustomFormatter(std::shared_ptr<platform::DateFormatter> formatter) {
  // A fresh box on every call, so copies that shared the earlier box keep the formatter they had;
  // only this object sees the new one.
  attachedFormatter_ = std::make_shared<AssociatedValue>(std::move(formatter));
}

// The change works on a copy of the current pointer (null when none is set), and the result is
// always stored in a new box, even when it is unchanged or null.
void PlainDate::modifyCustomFormatter(
    const std::function<void(std::shared_ptr<platform::DateFormatter>&)>& modify) {
  auto formatter = customFormatter();
  modify(formatter);
  setCustomFormatter(std::move(formatter));
}

}  // namespace almanac
