/*
 * Checks the exception guard by comparing the exact text it logs and by watching which errors get
 * out. The fixture sends a private logger into a string stream, so written() returns all that a
 * test has logged. The synchronous tests call log_exceptions with a throwing lambda, varying
 * options, level and chosen kinds; the last one awaits the coroutine form on an io_context of its
 * own.
 */
#include "ruvo/util/log_exceptions.hpp"

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/log_exceptions_async.hpp"

namespace {

using namespace ruvo::util;

// A logger of its own that writes "<LEVEL>|<message>" lines into a string.
class Guard : public ::testing::Test {
 protected:
  Guard() : sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(out_)) {
    sink_->set_pattern("%l|%v");
    log_ = std::make_shared<spdlog::logger>("ruvo.test.guard", sink_);
    log_->set_level(spdlog::level::debug);
  }
  std::string written() const { return out_.str(); }

  // Must stay declared before sink_: members are initialised in this order, and the sink keeps a
  // reference to the stream.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
  ruvo::Logger log_;
};

TEST_F(Guard, DefaultsLogOneErrorRecordWithTraceAndPassTheErrorOn) {
  EXPECT_THROW(log_exceptions(log_, [] { throw ruvo::ValueError("bad value"); }),
               ruvo::ValueError);
  // Two line breaks end the output: one closes the trace, the other is added by the logger's
  // formatter.
  EXPECT_EQ(written(),
            "error|Caught exception: ValueError: bad value\n"
            "Traceback (call frames are not recorded)\n"
            "ValueError: bad value\n\n");
}

TEST_F(Guard, RecordVariants) {
  // One guarded block, the options it runs under and the whole output expected from it.
  struct Case {
    std::function<void()> block;
    LogExceptionsOptions options;
    std::string record;
  };
  const Case cases[] = {
      {[] { throw ruvo::RuntimeError(""); }, {.show_traceback = false},
       "error|Caught exception: RuntimeError: \n"},
      {[] { throw ProtocolError(Err::INVALID_HANDSHAKE); },
       {.message = "fatal uncaught exception", .level = spdlog::level::critical,
        .show_traceback = false},
       "critical|fatal uncaught exception: ProtocolError: Error code: INVALID_HANDSHAKE []\n"},
      {[] { throw std::runtime_error("plain"); }, {.show_traceback = false},
       "error|Caught exception: runtime_error: plain\n"},
      {[] {
         try {
           throw ruvo::KeyError("inner");
         } catch (...) {
           // Thrown inside the handler, so the KeyError being handled is captured as the cause.
           // The trace prints it first, as the innermost error.
           std::throw_with_nested(ruvo::RuntimeError("outer"));
         }
       },
       {},
       "error|Caught exception: RuntimeError: outer\n"
       "Traceback (call frames are not recorded)\n"
       "KeyError: inner\n"
       "The above error was the cause of the following error:\n"
       "RuntimeError: outer\n\n"},
  };
  for (const auto& c : cases) {
    // Each case compares the whole output, so the text of the case before has to go first.
    out_.str("");
    // No case sets consume, so each error must also come out of the guard.
    EXPECT_ANY_THROW(log_exceptions(log_, c.block, c.options));
    EXPECT_EQ(written(), c.record);
  }
}

TEST_F(Guard, ConsumeLetsTheWorkGoOn) {
  bool after = false;
  log_exceptions(log_, [] { throw ruvo::ValueError("x"); },
                 {.consume = true, .show_traceback = false});
  after = true;
  EXPECT_TRUE(after);
  EXPECT_EQ(written(), "error|Caught exception: ValueError: x\n");
}

// The level check sits inside log_guarded_error, and consume is looked at after that call returns.
// A silent logger therefore changes only the output: the first error is still swallowed and the
// second still rethrown.
TEST_F(Guard, LoggerAboveTheLevelWritesNothingButStillDecides) {
  log_->set_level(spdlog::level::critical);
  EXPECT_NO_THROW(log_exceptions(log_, [] { throw ruvo::ValueError("x"); }, {.consume = true}));
  EXPECT_THROW(log_exceptions(log_, [] { throw ruvo::ValueError("x"); }), ruvo::ValueError);
  EXPECT_EQ(written(), "");
}

// Two separate paths lead out here. Cancellation is tested before the kinds are matched, while
// SystemExit matches no kind because it is not a std::exception; both are rethrown before anything
// is logged, despite consume.
TEST_F(Guard, CancellationAndExitRequestsPassUntouched) {
  const LogExceptionsOptions consume{.consume = true};
  EXPECT_THROW(log_exceptions(log_,
                              [] {
                                throw boost::system::system_error(
                                    boost::asio::error::operation_aborted);
                              },
                              consume),
               boost::system::system_error);
  EXPECT_THROW(log_exceptions(log_, [] { throw Cancelled{}; }, consume), Cancelled);
  EXPECT_THROW(log_exceptions(log_, [] { throw ruvo::SystemExit(2); }, consume),
               ruvo::SystemExit);
  // Even when the chosen kind would cover it.
  EXPECT_THROW(log_exceptions<boost::system::system_error>(
                   log_,
                   [] {
                     throw boost::system::system_error(boost::asio::error::operation_aborted);
                   },
                   consume),
               boost::system::system_error);
  EXPECT_EQ(written(), "");
}

TEST_F(Guard, OnlyTheChosenKindsAreHandled) {
  const LogExceptionsOptions consume{.consume = true, .show_traceback = false};
  // A KeyError does not match ValueError, so it is rethrown without a record although consume is
  // set.
  EXPECT_THROW(log_exceptions<ruvo::ValueError>(log_, [] { throw ruvo::KeyError("k"); }, consume),
               ruvo::KeyError);
  EXPECT_EQ(written(), "");
  // Kinds are tried in turn: KeyError fails, then ValueError matches as a base class. The record
  // still names the dynamic type, DecodeError. The extra parentheses keep the comma between the
  // template arguments from splitting the macro's argument.
  EXPECT_NO_THROW((log_exceptions<ruvo::KeyError, ruvo::ValueError>(
      log_, [] { throw ruvo::DecodeError("d"); }, consume)));  // a value error too
  EXPECT_EQ(written(), "error|Caught exception: DecodeError: d\n");
}

TEST_F(Guard, AsynchronousBlocks) {
  boost::asio::io_context io;
  bool continued = false;
  std::exception_ptr escaped;
  auto failing = []() -> boost::asio::awaitable<void> {
    throw ruvo::ValueError("async");
    // Never reached, but it makes the lambda a coroutine, so the throw happens when it is awaited
    // and not when it is called.
    co_return;
  };
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Named options: g++ 12 destroys braced temporaries inside co_await twice.
        const LogExceptionsOptions consume{.consume = true, .show_traceback = false};
        const LogExceptionsOptions pass_on{.show_traceback = false};
        co_await log_exceptions_async(log_, failing(), consume);
        continued = true;
        // This error leaves the outer coroutine and reaches the completion handler, which stores
        // it in escaped.
        co_await log_exceptions_async(log_, failing(), pass_on);
      },
      [&](std::exception_ptr error) { escaped = error; });
  // Returns once the coroutine has finished, so the results can be read afterwards without
  // waiting.
  io.run();
  EXPECT_TRUE(continued);
  EXPECT_THROW(std::rethrow_exception(escaped), ruvo::ValueError);
  EXPECT_EQ(written(),
            "error|Caught exception: ValueError: async\nerror|Caught exception: ValueError: async\n");
}

}  // namespace
