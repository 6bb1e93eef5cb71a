/*
 * Turns a caught exception into the text of one log record and writes it. The kind's name comes
 * from the dynamic type, demangled and then stripped of wrappers and namespaces; the trace comes
 * from following nested exceptions inwards and printing them in reverse. Whether the error goes on
 * is decided by the caller, not here.
 */
#include "ruvo/util/log_exceptions.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "ruvo/util/errors.hpp"

namespace ruvo::util {

namespace {

// __cxa_demangle allocates with malloc, hence std::free as the deleter. If it fails, the raw type
// name is used.
std::string demangled(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// "a::b::C<d::E>" -> "C<d::E>"; the wrappers of std::throw_with_nested and of
// Boost's throw show the wrapped kind.
std::string strip_namespaces(std::string name) {
  // For example, "std::_Nested_exception<a::B>" becomes "a::B" here and "B" below.
  for (std::string_view wrapper : {std::string_view("boost::wrapexcept<"),
                                   std::string_view("std::_Nested_exception<")})
    if (name.starts_with(wrapper) && name.ends_with(">"))
      name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  // Only a "::" outside angle brackets moves the start: in "a::C<d::E>" it becomes 3, and the "::"
  // at depth 1 is passed over.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

std::string kind_and_text(const std::exception& error) {
  return short_kind_name(error) + ": " + error.what();
}

// The error and its nested causes, outermost first.
void collect_chain(const std::exception& error, std::vector<std::string>& chain) {
  chain.push_back(kind_and_text(error));
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    collect_chain(cause, chain);
  } catch (...) {
    chain.push_back("(an error of a kind that is not a std::exception)");
  }
}

}  // namespace

std::string short_kind_name(const std::exception& error) {
  return strip_namespaces(demangled(typeid(error)));
}

std::string exception_record_text(const std::string& message, const std::exception& error,
                                  bool show_traceback) {
  std::string text = message + ": " + kind_and_text(error);
  if (!show_traceback) return text;
  std::vector<std::string> chain;
  collect_chain(error, chain);
  text += "\nTraceback (call frames are not recorded)\n";
  // Runs from the innermost cause to the error itself. With two entries i is 1, then 0, and the
  // linking line follows only the first.
  for (std::size_t i = chain.size(); i-- > 0;) {
    text += chain[i];
    text += '\n';
    if (i > 0) text += "The above error was the cause of the following error:\n";
  }
  return text;
}

void log_guarded_error(const Logger& log, const std::exception& error,
                       const LogExceptionsOptions& options) {
  // Spares building the text when the level is off; the caller's choice to consume or rethrow is
  // unaffected.
  if (!log->should_log(options.level)) return;
  log->log(options.level, "{}", exception_record_text(options.message, error, options.show_traceback));
}

namespace detail {
bool is_cancellation_error(const std::exception_ptr& error) noexcept {
  return is_cancellation(error);
}
}  // namespace detail

}  // namespace ruvo::util
