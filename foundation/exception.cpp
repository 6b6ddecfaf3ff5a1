/*
 * Formats caught exceptions: the program's own Exception gives its class name and full message,
 * and others give their what() text.
 */
#include "foundation/exception.h"

std::string DaxExceptionText(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e))
    return std::string(own->ClassName()) + ": " + own->Message();
  return std::string("Exception: ") + e.what();
}

std::string DaxExceptionMessage(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->Message();
  return e.what();
}
