// The one shape of an error value, below every component's error type: a
// kind (the component's own enum), an optional subcode that tells apart
// failures of one kind where a caller cares, and the message.
//
// A component's error derives from Error<ItsKind>. The message is the text
// the component carries; a component that displays it otherwise (a prefix per
// kind, say) names that form text(), and a diagnostic form debug(). Any named
// payload a kind has beside the message stays the component's own.
// The Python layers map the kind to an exception class (pyglue's
// value_or_raise), so a kind is chosen by what a caller does with it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace base {

template <class Kind>
class Error {
 public:
  Error(Kind kind, std::string message, std::uint8_t subcode = 0)
      : kind_(kind), subcode_(subcode), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  // What the kind means by it; 0 where the kind has none.
  std::uint8_t subcode() const { return subcode_; }
  const std::string& message() const { return message_; }

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::uint8_t subcode_;
  std::string message_;
};

}  // namespace base
