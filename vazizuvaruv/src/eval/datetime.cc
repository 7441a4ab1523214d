// The datetime function: date-time texts in UTC, "YYYY-MM-DD HH:MM:SS".
//
// Reading is deliberately lenient in the ways existing data relies on (no
// month-length check without a zone offset, fractions dropped) and never
// fails: anything unreadable gives NULL. All arithmetic is on 64-bit values
// with explicit saturation, so no input can overflow.
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/ascii.h"
#include "eval/eval.h"

namespace vazizuvaruv {

namespace {

// Turns a value into date-time text, with failure carried as an empty optional until
// datetime_scalar or datetime_with_modifiers makes it NULL. datetime_scalar tries the cheap
// canonical_datetime first, then "now", then parse_datetime, which splits the text into a Fields,
// moves it to UTC by its zone offset and prints it with format. datetime_with_modifiers builds on
// that reading, except that "unixepoch" takes the value as a count of seconds and goes through
// datetime_from_unix_epoch. No state is kept between calls; the wall clock is the one outside
// input.
struct Fields {
  std::int64_t year;
  std::int64_t month, day, hour, minute, second;
};

// Unicode White_Space code points beyond ASCII, as UTF-8.
constexpr std::string_view kMultiByte[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Lengths of the white space at the start and at the end of a text.
std::size_t white_space_prefix(std::string_view s) {
  std::size_t i = 0;
  for (;;) {
    if (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) {
      ++i;
      continue;
    }
    // Each multi-byte one starts with a byte of 0x80 or more.
    if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x80) return i;
    bool matched = false;
    for (std::string_view ws : kMultiByte) {
      // substr clamps at the end of the text, so a sequence cut short there compares unequal
      // instead of reading past it.
      if (s.substr(i, ws.size()) == ws) {
        i += ws.size();
        matched = true;
        break;
      }
    }
    if (!matched) return i;
  }
}

std::size_t white_space_suffix(std::string_view s) {
  std::size_t n = s.size();
  for (;;) {
    if (n > 0 && (s[n - 1] == ' ' || (s[n - 1] >= '\t' && s[n - 1] <= '\r'))) {
      --n;
      continue;
    }
    // Each multi-byte one ends with a byte of 0x80 or more.
    if (n == 0 || static_cast<unsigned char>(s[n - 1]) < 0x80) return s.size() - n;
    bool matched = false;
    for (std::string_view ws : kMultiByte) {
      // The size test must come first: n - ws.size() is unsigned and would wrap when fewer bytes
      // are left than the sequence has.
      if (n >= ws.size() && s.substr(n - ws.size(), ws.size()) == ws) {
        n -= ws.size();
        matched = true;
        break;
      }
    }
    if (!matched) return s.size() - n;
  }
}

// The suffix is measured after the prefix is gone, so the two cannot overlap: a text of white
// space alone is empty by then and the second step removes nothing. The result points into the
// caller's bytes and must not outlive them.
std::string_view trim(std::string_view s) {
  s.remove_prefix(white_space_prefix(s));
  s.remove_suffix(white_space_suffix(s));
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An optional "+", then digits, within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Empty parts are kept and there is at least one part, so callers can judge a text by the count.
// "2024-05-06" gives three; "-5-01-01" gives four, the first empty, which is why parse_datetime
// turns away a year with a minus sign.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly; callers wrap the month before
// asking.
std::int64_t month_length(std::int64_t year, std::int64_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  return kDays[month - 1];
}

std::string format(const Fields& f) {
  char year[32];
  if (f.year < 0) {
    // Zero padding after the sign to four characters in all: -1 gives -001.
    std::snprintf(year, sizeof year, "-%03llu",
                  static_cast<unsigned long long>(0 - static_cast<std::uint64_t>(f.year)));
  } else {
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(f.year));
  }
  char rest[64];
  std::snprintf(rest, sizeof rest, "-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(f.month),
                static_cast<long long>(f.day), static_cast<long long>(f.hour),
                static_cast<long long>(f.minute), static_cast<long long>(f.second));
  return std::string(year) + rest;
}

// Division in C++ rounds toward zero, but times before the epoch or before midnight need the lower
// day: -1 / 86400 is 0, and this gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// std::time reports failure as -1, which becomes 0 here, the epoch itself.
std::int64_t now_seconds() {
  const std::time_t t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<std::int64_t>(t);
}

bool is_now(const Value& value) {
  return value.tag() == Value::Tag::Text && base::ascii_iequals(trim(value.as_text()), "now");
}

// A text already in the form this function gives, "YYYY-MM-DD HH:MM:SS" with
// every field in range, reads as itself, and a bare "YYYY-MM-DD" as that
// date at midnight, as parse_datetime reads them. Nearly every stored
// date-time is one; parse_datetime would split and print it again.
std::optional<std::string> canonical_datetime(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != 10 && s.size() != kShape.size()) return std::nullopt;
  // A text of 10 bytes is checked against the date part of the shape only, since the loop stops at
  // its own length.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (kShape[i] == 'd' ? s[i] < '0' || s[i] > '9' : s[i] != kShape[i]) return std::nullopt;
  auto field = [&](std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  // Days up to 31 pass in any month, as in parse_datetime without an offset, so both give
  // "2024-02-31" the same answer.
  if (field(5) < 1 || field(5) > 12 || field(8) < 1 || field(8) > 31) return std::nullopt;
  if (s.size() == 10) return std::string(s) + " 00:00:00";
  if (field(11) > 23 || field(14) > 59 || field(17) > 59) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::string datetime_from_unix_epoch(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86400);
  // The remainder directly: days * 86400 overflows near the 64-bit minimum.
  const std::int64_t second_of_day = seconds % 86400 < 0 ? seconds % 86400 + 86400 : seconds % 86400;
  // Days to civil date (proleptic Gregorian), in 64-bit throughout.
  const std::int64_t z = days + 719468;
  // Days are now counted from 1 March of year 0, in eras of 400 years or 146097 days. Starting
  // years in March puts the leap day last, so month lengths follow one formula. For seconds = 0, z
  // is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives 1970-01-01.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return format(Fields{year, month, day, second_of_day / 3600, (second_of_day % 3600) / 60,
                       second_of_day % 60});
}

std::optional<std::string> parse_datetime(std::string_view input) {
  std::string_view text = trim(input);
  if (text.empty()) return std::nullopt;

  std::int64_t offset = 0;
  if (text.back() == 'Z' || text.back() == 'z') {
    text.remove_suffix(1);
  } else {
    const std::size_t sep = text.find_first_of(" Tt");
    if (sep != std::string_view::npos) {
      // A sign counts as an offset only after the separator; the dashes of the date come before
      // it.
      const std::size_t sign = text.find_last_of("+-");
      if (sign != std::string_view::npos && sign > sep) {
        std::string digits;
        // Dropping everything but digits makes "+02:00" and "+0200" the same. Two digits are
        // hours, four are hours and minutes, and any other count gives no result. Neither part has
        // an upper bound, so an offset can reach 99 hours and 99 minutes.
        for (char c : text.substr(sign + 1))
          if (c >= '0' && c <= '9') digits += c;
        std::int64_t hours = 0, minutes = 0;
        if (digits.size() == 2) {
          hours = std::stoll(digits);
        } else if (digits.size() == 4) {
          hours = std::stoll(digits.substr(0, 2));
          minutes = std::stoll(digits.substr(2));
        } else {
          return std::nullopt;
        }
        offset = hours * 60 + minutes;
        if (text[sign] == '-') offset = -offset;
        text = text.substr(0, sign);
      }
    }
  }

  std::string_view date = text, time;
  bool has_time = false;
  if (const std::size_t sep = text.find_first_of(" Tt"); sep != std::string_view::npos) {
    date = text.substr(0, sep);
    time = text.substr(sep + 1);
    has_time = true;
  }

  const auto date_parts = split(date, '-');
  if (date_parts.size() != 3) return std::nullopt;
  const auto year = parse_i64_text(date_parts[0]);
  const auto month = parse_u32(date_parts[1]);
  const auto day = parse_u32(date_parts[2]);
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

  Fields f{*year, *month, *day, 0, 0, 0};
  if (has_time) {
    if (time.empty()) return std::nullopt;
    // The fraction is cut, not rounded, so 23:59:59.9 stays at second 59 and never carries into
    // the next day.
    if (const std::size_t dot = time.find('.'); dot != std::string_view::npos) time = time.substr(0, dot);
    const auto parts = split(time, ':');
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    const auto h = parse_u32(parts[0]);
    const auto m = parse_u32(parts[1]);
    const auto s = parts.size() == 3 ? parse_u32(parts[2]) : std::optional<std::uint32_t>(0);
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
    f.hour = *h;
    f.minute = *m;
    f.second = *s;
  }
  // "Z", "+00:00" and no zone at all end here, with the day not checked against its month.
  if (offset == 0) return format(f);

  // Local time minus offset is UTC, in minutes; seconds are unaffected. For "2024-03-01
  // 01:30:00+02:00", t is 90 - 120 = -30, shift is -1 and t becomes 1410, or 23:30. Day 0 then
  // borrows February's 29 days, giving 2024-02-29 23:30:00.
  std::int64_t t = f.hour * 60 + f.minute - offset;
  const std::int64_t shift = floor_div(t, 1440);
  t -= shift * 1440;
  f.hour = t / 60;
  f.minute = t % 60;
  if (shift != 0) {
    f.day += shift;
    // The month steps back before its length is added, because the borrowed days are those of the
    // earlier month. These are loops because a large offset can move the date by several days.
    while (f.day < 1) {
      if (--f.month < 1) {
        f.month = 12;
        if (f.year == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        --f.year;
      }
      f.day += month_length(f.year, f.month);
    }
    // This also settles a day its month lacks: "2024-02-31 23:30-01:00" becomes day 32 at 00:30,
    // and taking off 29 gives 2024-03-03.
    while (f.day > month_length(f.year, f.month)) {
      f.day -= month_length(f.year, f.month);
      if (++f.month > 12) {
        f.month = 1;
        if (f.year == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
        ++f.year;
      }
    }
  }
  return format(f);
}

Value datetime_scalar(const Value& value) {
  std::optional<std::string> out;
  switch (value.tag()) {
    // An integer's decimal text has at most one dash, so it never splits into three date parts and
    // the result is NULL; "unixepoch" is the way to read one as a time.
    case Value::Tag::Integer: out = parse_datetime(std::to_string(value.as_integer())); break;
    case Value::Tag::Real: out = parse_datetime(render_float_text(value.as_real())); break;
    case Value::Tag::Text:
      if (auto text = canonical_datetime(value.as_text())) return Value::text(std::move(*text));
      if (is_now(value)) return Value::text(datetime_from_unix_epoch(now_seconds()));
      out = parse_datetime(value.as_text());
      break;
    default: break;
  }
  return out ? Value::text(std::move(*out)) : Value::null();
}

Value datetime_with_modifiers(const Value& value, const std::vector<std::string>& modifiers) {
  if (modifiers.empty()) return datetime_scalar(value);
  std::optional<std::string> current;
  // Set before the loop, so "utc" and "localtime" keep this reading of the clock rather than
  // taking another.
  if (is_now(value)) current = datetime_from_unix_epoch(now_seconds());
  auto scalar_text = [&]() -> std::optional<std::string> {
    Value v = datetime_scalar(value);
    if (v.tag() == Value::Tag::Text) return v.as_text();
    return std::nullopt;
  };
  for (const std::string& raw : modifiers) {
    const std::string m = ascii_lower(trim(raw));
    // One empty modifier makes the whole result NULL; eval_expr passes a modifier that is not text
    // as an empty string, so it ends here too.
    if (m.empty()) return Value::null();
    if (m == "unixepoch") {
      std::optional<std::int64_t> seconds;
      switch (value.tag()) {
        case Value::Tag::Integer: seconds = value.as_integer(); break;
        case Value::Tag::Real: seconds = saturate_to_i64(value.as_real()); break;
        case Value::Tag::Text: seconds = parse_i64_text(trim(value.as_text())); break;
        default: break;
      }
      // The seconds come from the original value, not from what earlier modifiers made. When it
      // does not read as seconds, current is left empty and the plain reading is tried again
      // later.
      current = seconds ? std::optional(datetime_from_unix_epoch(*seconds)) : std::nullopt;
    } else if (m == "utc" || m == "localtime") {
      // Both names leave the time as it is, in UTC; they only make sure that a reading has been
      // tried.
      if (!current) current = scalar_text();
    } else {
      return Value::null();
    }
  }
  if (!current) current = scalar_text();
  return current ? Value::text(std::move(*current)) : Value::null();
}

}  // namespace vazizuvaruv
