/*
 * Maps a calendar component to the platform's calendar-unit bit, and ORs the bits of a whole set
 * of components into one mask that can be handed to platform calls taking units. The one component
 * with no unit, isLeapMonth, stops the program.
 */
#include "almanac/calculation_options.h"

#include "platform/foundation/log.h"

namespace almanac {

platform::CalendarUnit unit(platform::Calendar::Component component) {
  using C = platform::Calendar::Component;
  using U = platform::CalendarUnit;
  switch (component) {
    case C::era:
      return U::era;
    case C::year:
      return U::year;
    case C::month:
      return U::month;
    case C::day:
      return U::day;
    case C::hour:
      return U::hour;
    case C::minute:
      return U::minute;
    case C::second:
      return U::second;
    case C::weekday:
      return U::weekday;
    case C::weekdayOrdinal:
      return U::weekdayOrdinal;
    case C::quarter:
      return U::quarter;
    case C::weekOfMonth:
      return U::weekOfMonth;
    case C::weekOfYear:
      return U::weekOfYear;
    case C::yearForWeekOfYear:
      return U::yearForWeekOfYear;
    case C::nanosecond:
      return U::nanosecond;
    case C::calendar:
      return U::calendar;
    case C::timeZone:
      return U::timeZone;
    case C::isLeapMonth:
      break;
  }
  // Only isLeapMonth reaches this line, since every other case returns, so the message names it
  // directly.
  platform::fatal("Unsupported type isLeapMonth");
}

platform::CalendarUnit units(const platform::Calendar::ComponentSet& components) {
  // An empty set gives none, and a component repeated in the set sets the same bit again with no
  // effect.
  platform::CalendarUnit result = platform::CalendarUnit::none;
  for (auto component : components) {
    result |= unit(component);
  }
  return result;
}

}  // namespace almanac
