// The sender's state machine on its own: for each state, the events it
// allows and where they lead, and the events it refuses (which change
// nothing).

#include "ruvo/plot_sync/sync_state_machine.hpp"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/plot_sync/plot_sync_test_support.hpp"

namespace ruvo::plot_sync {
// Failures name the states.
void PrintTo(SyncState state, std::ostream* os) { *os << to_string(state); }
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to stand in the
// namespace of the enums; in the unnamed namespace below they would not be found and failures
// would show raw values.
void PrintTo(TaskState state, std::ostream* os) { *os << to_string(state); }
void PrintTo(MessageState state, std::ostream* os) { *os << to_string(state); }
}  // namespace ruvo::plot_sync

namespace {

using namespace ruvo::plot_sync;
using ruvo::plot_sync::test::FakeClock;
using T = ruvo::protocols::ProtocolMessageTypes;

// Each test builds its own, so no state passes from one case to the next. The helpers feed in
// passes that carry no paths and no plots, which is enough to move the states.
struct Machine {
  // Must stay declared before `machine`: members are initialised in order of declaration, and the
  // machine's initialiser calls clock.function().
  FakeClock clock;
  SyncStateMachine machine{clock.function(), 1, ruvo::get_logger("ruvo.plot_sync.sender")};

  void pass_starts() { machine.refresh_started(0, false); }
  void pass_ends() { machine.refresh_done(PathLists{}, 0); }

  // Sends every queued message of the active sync and acknowledges it, until
  // that sync has ended or nothing more of it is queued.
  void acknowledge_active() {
    // The id is taken once, before the loop, because the acknowledgement of the last message
    // changes it: to 0 when nothing follows, or to the id of the held sync when that one takes
    // over.
    const std::uint64_t active = machine.sync_id();
    // Comparing ids keeps the loop from running on into the held sync. From next_ready it stops as
    // soon as the held sync becomes active, so the state is seen as sending and not as idle. With
    // no active sync the id is 0 and nothing is sent.
    while (active != 0 && machine.sync_id() == active) {
      const auto message = machine.next_message();
      // Reached while a pass is still filling the sync: what was queued is acknowledged, but the
      // sync cannot end before its done message is queued, so the id stays the same.
      if (!message) return;
      const auto identifier = message->generate(clock.function()).first;
      // The order matters: an answer counts only for a message that has been sent, and before that
      // it is taken as stale and changes nothing, so the loop would get the same message again.
      machine.message_sent(identifier);
      machine.acknowledged(identifier);
    }
  }
};

// A machine with a running send task, brought into `state` by events only.
void bring_into(Machine& m, SyncState state) {
  // With nothing queued and the first refresh still going on, a start leaves the syncs idle, so
  // every path below begins from idle. Passing false would owe the whole table at once and shift
  // all of them.
  m.machine.start(/*initial_refresh=*/true);
  switch (state) {
    case SyncState::idle: return;
    case SyncState::filling: m.pass_starts(); return;
    case SyncState::sending:
      m.pass_starts();
      m.pass_ends();
      return;
    case SyncState::next_filling:
      // The first pass fills and completes a sync that nobody acknowledges, so the second pass has
      // to be held as the next one.
      m.pass_starts(), m.pass_ends(), m.pass_starts();
      return;
    case SyncState::next_ready:
      m.pass_starts(), m.pass_ends(), m.pass_starts(), m.pass_ends();
      return;
    case SyncState::next_table_after_pass:
      // The third pass begins while one sync is active and another is held complete. A second held
      // change is not kept, so the whole table has to follow once this pass ends.
      m.pass_starts(), m.pass_ends(), m.pass_starts(), m.pass_ends(), m.pass_starts();
      return;
    case SyncState::next_table_owed:
      // One step beyond next_table_after_pass: the third pass ends too, and the table can now be
      // asked for while the first sync is still being sent.
      m.pass_starts(), m.pass_ends(), m.pass_starts(), m.pass_ends(), m.pass_starts(), m.pass_ends();
      return;
    case SyncState::table_after_pass:
      // The reset drops the sync that was filling, but the pass itself goes on, so the table must
      // wait for its end.
      m.pass_starts(), m.machine.reset();
      return;
    case SyncState::table_owed:
      // The same reset with no pass running: the table is owed at once.
      m.pass_starts(), m.pass_ends(), m.machine.reset();
      return;
  }
}

enum class Event { refresh_started, batch_processed, refresh_done, table_taken, acknowledged, reset, closed };

const char* event_name(Event event) {
  switch (event) {
    case Event::refresh_started: return "refresh_started";
    case Event::batch_processed: return "batch_processed";
    case Event::refresh_done: return "refresh_done";
    case Event::table_taken: return "table_taken";
    case Event::acknowledged: return "acknowledged";
    case Event::reset: return "reset";
    case Event::closed: return "closed";
  }
  // Every case above returns, so this is reached only for a value that is no enumerator.
  return "?";
}

// Applies one event for the transition test. A refused event leaves here as an exception from the
// machine, which the test expects.
void fire(Machine& m, Event event) {
  switch (event) {
    case Event::refresh_started: m.pass_starts(); return;
    case Event::batch_processed: m.machine.batch_processed({}, true); return;
    case Event::refresh_done: m.pass_ends(); return;
    case Event::table_taken: m.machine.table_taken(WholeTable{}); return;
    // Not a single answer but the whole round: everything queued for the active sync is sent and
    // answered. That is why sending goes straight to idle in the table below.
    case Event::acknowledged: m.acknowledge_active(); return;
    case Event::reset: m.machine.reset(); return;
    case Event::closed: m.machine.closed(); return;
  }
}

// What becomes of the sync being sent.
enum class Active {
  kept,   // the same sync goes on
  none,   // no sync is being sent
  // Checked as an id that is neither 0 nor the one from before the event.
  fresh,  // another sync is being sent
};

// One row of the table: in state `from`, `event` leads to `to`, and `active` says what the id of
// the sync being sent must do meanwhile.
struct Transition {
  SyncState from;
  Event event;
  std::optional<SyncState> to;  // none: the event is refused
  // Rows that leave this out expect an unchanged id. Refused rows never read it, since their check
  // of the id is made before `active` is looked at.
  Active active = Active::kept;
};

void PrintTo(const Transition& t, std::ostream* os) { *os << to_string(t.from) << " + " << event_name(t.event); }

class SyncTransitions : public ::testing::TestWithParam<Transition> {};

// Drives a new machine to the row's state, notes the active id and the number of queued messages,
// fires the event, and compares. Refused rows must throw and leave all three as they were; the
// others must reach `to` with the active sync kept, gone or replaced.
TEST_P(SyncTransitions, LeadWhereTheTableSays) {
  const Transition& t = GetParam();
  Machine m;
  bring_into(m, t.from);
  // Stops the case here if the path in bring_into no longer reaches the state; the checks after it
  // would otherwise test some other row.
  ASSERT_EQ(m.machine.sync(), t.from);
  const std::uint64_t active_before = m.machine.sync_id();
  // Compared for refused events only, since an allowed one may queue messages or drop them.
  const std::size_t messages_before = m.machine.messages().size();
  if (!t.to) {
    // The exception is caught by the macro, so the same machine can be looked at afterwards for
    // changes made before the throw.
    EXPECT_THROW(fire(m, t.event), ruvo::AssertionFailure);
    EXPECT_EQ(m.machine.sync(), t.from);
    EXPECT_EQ(m.machine.sync_id(), active_before);
    EXPECT_EQ(m.machine.messages().size(), messages_before);
    return;
  }
  fire(m, t.event);
  EXPECT_EQ(m.machine.sync(), *t.to);
  switch (t.active) {
    case Active::kept: EXPECT_EQ(m.machine.sync_id(), active_before); break;
    case Active::none: EXPECT_EQ(m.machine.sync_id(), 0u); break;
    case Active::fresh:
      EXPECT_NE(m.machine.sync_id(), 0u);
      EXPECT_NE(m.machine.sync_id(), active_before);
      break;
  }
  // Only the states that owe the table ask for it (the task runs here).
  const bool owed = *t.to == SyncState::table_owed || *t.to == SyncState::next_table_owed;
  // Tied to the state reached, in both directions. From next_ready, refresh_started leads to
  // next_table_after_pass, where the table must not be asked for yet; refresh_done then leads to
  // next_table_owed, where it must be.
  EXPECT_EQ(m.machine.needs_table(), owed && t.event != Event::closed);
}

using S = SyncState;
using E = Event;
using A = Active;
// An empty optional, so a row that names it takes the throwing branch of the test.
const std::optional<SyncState> refused;

// clang-format off
INSTANTIATE_TEST_SUITE_P(SyncStateMachine, SyncTransitions, ::testing::Values(
    // A pass that begins with nothing being sent fills a new sync; a pass
    // that begins while one is being sent is held as the next sync.
    Transition{S::idle, E::refresh_started, S::filling, A::fresh},
    Transition{S::idle, E::batch_processed, refused},
    Transition{S::idle, E::refresh_done, refused},
    Transition{S::idle, E::table_taken, refused},
    Transition{S::idle, E::acknowledged, S::idle, A::none},
    Transition{S::idle, E::reset, S::table_owed, A::none},
    Transition{S::idle, E::closed, S::idle, A::none},

    Transition{S::filling, E::refresh_started, S::table_after_pass, A::none},  // the last pass was cut short
    Transition{S::filling, E::batch_processed, S::filling},
    Transition{S::filling, E::refresh_done, S::sending},
    Transition{S::filling, E::table_taken, refused},
    Transition{S::filling, E::acknowledged, S::filling},  // all that is queued; the done is still to come
    Transition{S::filling, E::reset, S::table_after_pass, A::none},
    Transition{S::filling, E::closed, S::idle, A::none},

    Transition{S::sending, E::refresh_started, S::next_filling},  // the sync being sent goes on
    Transition{S::sending, E::batch_processed, refused},
    Transition{S::sending, E::refresh_done, refused},
    Transition{S::sending, E::table_taken, refused},
    Transition{S::sending, E::acknowledged, S::idle, A::none},
    Transition{S::sending, E::reset, S::table_owed, A::none},
    Transition{S::sending, E::closed, S::idle, A::none},

    Transition{S::next_filling, E::refresh_started, S::next_table_after_pass},
    Transition{S::next_filling, E::batch_processed, S::next_filling},
    Transition{S::next_filling, E::refresh_done, S::next_ready},
    Transition{S::next_filling, E::table_taken, refused},
    Transition{S::next_filling, E::acknowledged, S::filling, A::fresh},  // the held sync goes on filling
    Transition{S::next_filling, E::reset, S::table_after_pass, A::none},
    Transition{S::next_filling, E::closed, S::idle, A::none},

    Transition{S::next_ready, E::refresh_started, S::next_table_after_pass},  // two held changes: the table follows
    Transition{S::next_ready, E::batch_processed, refused},
    Transition{S::next_ready, E::refresh_done, refused},
    Transition{S::next_ready, E::table_taken, refused},
    Transition{S::next_ready, E::acknowledged, S::sending, A::fresh},
    Transition{S::next_ready, E::reset, S::table_owed, A::none},
    Transition{S::next_ready, E::closed, S::idle, A::none},

    Transition{S::next_table_after_pass, E::refresh_started, S::next_table_after_pass},
    Transition{S::next_table_after_pass, E::batch_processed, S::next_table_after_pass},
    Transition{S::next_table_after_pass, E::refresh_done, S::next_table_owed},
    Transition{S::next_table_after_pass, E::table_taken, refused},
    Transition{S::next_table_after_pass, E::acknowledged, S::table_after_pass, A::none},
    Transition{S::next_table_after_pass, E::reset, S::table_after_pass, A::none},
    Transition{S::next_table_after_pass, E::closed, S::idle, A::none},

    Transition{S::next_table_owed, E::refresh_started, S::next_table_after_pass},
    Transition{S::next_table_owed, E::batch_processed, refused},
    Transition{S::next_table_owed, E::refresh_done, refused},
    Transition{S::next_table_owed, E::table_taken, S::next_ready},
    Transition{S::next_table_owed, E::acknowledged, S::table_owed, A::none},
    Transition{S::next_table_owed, E::reset, S::table_owed, A::none},
    Transition{S::next_table_owed, E::closed, S::idle, A::none},

    Transition{S::table_after_pass, E::refresh_started, S::table_after_pass, A::none},
    Transition{S::table_after_pass, E::batch_processed, S::table_after_pass, A::none},
    Transition{S::table_after_pass, E::refresh_done, S::table_owed, A::none},
    Transition{S::table_after_pass, E::table_taken, refused},
    Transition{S::table_after_pass, E::acknowledged, S::table_after_pass, A::none},
    Transition{S::table_after_pass, E::reset, S::table_after_pass, A::none},
    Transition{S::table_after_pass, E::closed, S::idle, A::none},

    Transition{S::table_owed, E::refresh_started, S::table_after_pass, A::none},
    Transition{S::table_owed, E::batch_processed, refused},
    Transition{S::table_owed, E::refresh_done, refused},
    Transition{S::table_owed, E::table_taken, S::sending, A::fresh},
    Transition{S::table_owed, E::acknowledged, S::table_owed, A::none},
    Transition{S::table_owed, E::reset, S::table_owed, A::none},
    Transition{S::table_owed, E::closed, S::idle, A::none}),
    [](const ::testing::TestParamInfo<Transition>& info) {
      // GoogleTest accepts only letters, digits and underscores here and stops on a duplicate
      // name. State and event together are unique because the table holds each of the 9 x 7 = 63
      // pairs once.
      return std::string(to_string(info.param.from)) + "_" + event_name(info.param.event);
    });
// clang-format on

// ---- The send task ----------------------------------------------------------------

enum class TaskEvent { start, stop, closed };

struct TaskTransition {
  TaskState from;
  TaskEvent event;
  std::optional<TaskState> to;  // none: refused
};

class TaskTransitions : public ::testing::TestWithParam<TaskTransition> {};

// Chosen over the function of the same name above by the type of the state. It leaves the syncs
// alone and moves only the send task; a new machine is already not_started.
void bring_into(Machine& m, TaskState state) {
  switch (state) {
    case TaskState::not_started: return;
    case TaskState::running: m.machine.start(true); return;
    // The order of start and stop decides the state: a stop after the start gives stopping, while
    // a stop with no start before it, as in the next case, is remembered as stop_pending.
    case TaskState::stopping: m.machine.start(true), m.machine.stop(); return;
    case TaskState::stop_pending: m.machine.stop(); return;
  }
}

// Like the sync test, but a refused event is checked only for the exception and an unchanged task
// state.
TEST_P(TaskTransitions, LeadWhereTheTableSays) {
  const TaskTransition& t = GetParam();
  Machine m;
  bring_into(m, t.from);
  ASSERT_EQ(m.machine.task(), t.from);
  const auto fire_task = [&] {
    switch (t.event) {
      case TaskEvent::start: m.machine.start(true); return;
      case TaskEvent::stop: m.machine.stop(); return;
      case TaskEvent::closed: m.machine.closed(); return;
    }
  };
  if (!t.to) {
    EXPECT_THROW(fire_task(), ruvo::AssertionFailure);
    EXPECT_EQ(m.machine.task(), t.from);
    return;
  }
  fire_task();
  EXPECT_EQ(m.machine.task(), *t.to);
  // A stop request has to outlive a start: stop_pending + start leads to stopping, so the new task
  // is told to stop at once. The closed event clears it, since it leads to not_started from every
  // state.
  EXPECT_EQ(m.machine.stop_requested(), *t.to == TaskState::stopping || *t.to == TaskState::stop_pending);
}

const char* task_event_name(TaskEvent event) {
  switch (event) {
    case TaskEvent::start: return "start";
    case TaskEvent::stop: return "stop";
    case TaskEvent::closed: return "closed";
  }
  return "?";
}

void PrintTo(const TaskTransition& t, std::ostream* os) { *os << to_string(t.from) << " + " << task_event_name(t.event); }

INSTANTIATE_TEST_SUITE_P(
    SyncStateMachine, TaskTransitions,
    ::testing::Values(TaskTransition{TaskState::not_started, TaskEvent::start, TaskState::running},
                      TaskTransition{TaskState::not_started, TaskEvent::stop, TaskState::stop_pending},
                      TaskTransition{TaskState::not_started, TaskEvent::closed, TaskState::not_started},
                      TaskTransition{TaskState::running, TaskEvent::start, std::nullopt},
                      TaskTransition{TaskState::running, TaskEvent::stop, TaskState::stopping},
                      TaskTransition{TaskState::running, TaskEvent::closed, TaskState::not_started},
                      TaskTransition{TaskState::stopping, TaskEvent::start, std::nullopt},
                      TaskTransition{TaskState::stopping, TaskEvent::stop, TaskState::stopping},
                      TaskTransition{TaskState::stopping, TaskEvent::closed, TaskState::not_started},
                      TaskTransition{TaskState::stop_pending, TaskEvent::start, TaskState::stopping},
                      TaskTransition{TaskState::stop_pending, TaskEvent::stop, TaskState::stop_pending},
                      TaskTransition{TaskState::stop_pending, TaskEvent::closed, TaskState::not_started}),
    [](const ::testing::TestParamInfo<TaskTransition>& info) {
      return std::string(to_string(info.param.from)) + "_" + task_event_name(info.param.event);
    });

// What a start does to the syncs: during the plot manager's first refresh
// with nothing queued it leaves them; otherwise the whole table is owed,
// after the pass if one runs.
struct StartCase {
  const char* name;
  // Runs before the start, so the passes in it reach the machine while its send task is not
  // started yet.
  std::function<void(Machine&)> before;
  bool initial_refresh;
  SyncState after;
};

class StartRenewsTheSyncs : public ::testing::TestWithParam<StartCase> {};

// Applies the row's `before`, starts the task with the row's flag and looks at the state the syncs
// are left in.
TEST_P(StartRenewsTheSyncs, AsTheTableSays) {
  Machine m;
  GetParam().before(m);
  m.machine.start(GetParam().initial_refresh);
  EXPECT_EQ(m.machine.sync(), GetParam().after);
  // None of the cases acknowledges a sync to its end, so there is no last one to name. In
  // AQueuedSync the start gives up a sync that was never finished, and that one must not be named
  // either.
  EXPECT_EQ(m.machine.last_sync_id(), 0u);
}

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    SyncStateMachine, StartRenewsTheSyncs,
    ::testing::Values(StartCase{"IdleDuringTheFirstRefresh", [](Machine&) {}, true, SyncState::idle},
                      StartCase{"IdleAfterTheFirstRefresh", [](Machine&) {}, false, SyncState::table_owed},
                      StartCase{"AQueuedSync",
                                [](Machine& m) {
                                  // A full pass before the start leaves a complete sync queued.
                                  // The flag is true in this row, and still the table is owed: the
                                  // first refresh spares the syncs only when nothing is queued.
                                  m.pass_starts();
                                  m.pass_ends();
                                },
                                true, SyncState::table_owed},
                      StartCase{"APassRunning", [](Machine& m) { m.pass_starts(); }, false,
                                SyncState::table_after_pass}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ---- The message in flight ------------------------------------------------------

enum class MessageEvent { sent, timeout, answered };

struct MessageTransition {
  MessageState from;
  MessageEvent event;
  std::optional<MessageState> to;  // none: refused
  // The id of the message to send next. It moves from 0 to 1 only when a sent message is answered,
  // in time or late; refused events, timeouts and repeated sends leave it at 0.
  std::uint64_t next_message_id;   // afterwards
};

const char* message_event_name(MessageEvent event) {
  switch (event) {
    case MessageEvent::sent: return "sent";
    case MessageEvent::timeout: return "timeout";
    case MessageEvent::answered: return "answered";
  }
  return "?";
}

class MessageTransitions : public ::testing::TestWithParam<MessageTransition> {};

// Works on the first message of a completed sync, so the sync states stay out of the way and only
// the message state changes.
TEST_P(MessageTransitions, LeadWhereTheTableSays) {
  const MessageTransition& t = GetParam();
  Machine m;
  bring_into(m, SyncState::sending);
  // The sending state has messages queued, so there is one to take here. The same identifier
  // serves the first send, the repeated send and the answer.
  const auto identifier = m.machine.next_message()->generate(m.clock.function()).first;
  // These two steps build the starting state one on the other: none needs neither, in_flight needs
  // the send, and overdue needs the send and then the timeout, which is refused when no message is
  // in flight.
  if (t.from != MessageState::none) m.machine.message_sent(identifier);
  if (t.from == MessageState::overdue) m.machine.ack_timeout();
  ASSERT_EQ(m.machine.message(), t.from);
  const auto fire_message = [&] {
    switch (t.event) {
      case MessageEvent::sent: m.machine.message_sent(identifier); return;
      case MessageEvent::timeout: m.machine.ack_timeout(); return;
      case MessageEvent::answered: (void)m.machine.acknowledged(identifier); return;
    }
  };
  if (!t.to) {
    EXPECT_THROW(fire_message(), ruvo::AssertionFailure);
    EXPECT_EQ(m.machine.message(), t.from);
  } else {
    fire_message();
    EXPECT_EQ(m.machine.message(), *t.to);
  }
  // Checked for refused events as well: a throw must not have moved the id on.
  EXPECT_EQ(m.machine.next_message_id(), t.next_message_id);
  // One answer does not end the sync, because further messages, the done among them, are still
  // queued behind the first.
  EXPECT_EQ(m.machine.sync(), SyncState::sending);
}

void PrintTo(const MessageTransition& t, std::ostream* os) {
  *os << to_string(t.from) << " + " << message_event_name(t.event);
}

INSTANTIATE_TEST_SUITE_P(
    SyncStateMachine, MessageTransitions,
    ::testing::Values(
        MessageTransition{MessageState::none, MessageEvent::sent, MessageState::in_flight, 0},
        MessageTransition{MessageState::none, MessageEvent::timeout, std::nullopt, 0},
        MessageTransition{MessageState::none, MessageEvent::answered, MessageState::none, 0},  // stale
        MessageTransition{MessageState::in_flight, MessageEvent::sent, std::nullopt, 0},
        MessageTransition{MessageState::in_flight, MessageEvent::timeout, MessageState::overdue, 0},
        MessageTransition{MessageState::in_flight, MessageEvent::answered, MessageState::none, 1},
        MessageTransition{MessageState::overdue, MessageEvent::sent, MessageState::in_flight, 0},  // sent again
        MessageTransition{MessageState::overdue, MessageEvent::timeout, std::nullopt, 0},
        MessageTransition{MessageState::overdue, MessageEvent::answered, MessageState::none, 1}),  // late, counts
    [](const ::testing::TestParamInfo<MessageTransition>& info) {
      return std::string(to_string(info.param.from)) + "_" + message_event_name(info.param.event);
    });

// The sync held during another becomes active when that one ends: a new id,
// the finished sync named as the last one, and its own messages.
TEST(SyncStateMachine, TheHeldSyncFollowsNamingTheFinishedOne) {
  Machine m;
  bring_into(m, SyncState::next_ready);
  const std::uint64_t first = m.machine.sync_id();
  // Counted before the acknowledgements, because the held list is empty once its messages have
  // become the active ones.
  const std::size_t held = m.machine.next_messages().size();
  // Returns as soon as the held sync takes over, so none of that sync's own messages has been sent
  // when the checks below look at them.
  m.acknowledge_active();
  ASSERT_EQ(m.machine.sync(), SyncState::sending);
  EXPECT_EQ(m.machine.last_sync_id(), first);
  // Ids must differ even when the clock has not moved on between two syncs, so the new one is the
  // finished id plus one.
  EXPECT_EQ(m.machine.sync_id(), first + 1);  // the same second as the finished one
  // An ASSERT and not an EXPECT, since the loop below indexes the list up to `held`.
  ASSERT_EQ(m.machine.messages().size(), held);
  EXPECT_TRUE(m.machine.next_messages().empty());
  for (std::size_t i = 0; i < held; ++i) {
    // The held messages must carry the id the sync got on becoming active, and message ids that
    // count from 0 again.
    EXPECT_EQ(m.machine.messages()[i].sync_id.value(), first + 1);
    EXPECT_EQ(m.machine.messages()[i].message_id.value(), i);
  }
  // The start message comes first in a sync; std::get throws and fails the test if another kind
  // stands there.
  const auto start = std::get<StartArgs>(m.machine.messages()[0].args);
  EXPECT_EQ(start.last_sync_id, first);
  EXPECT_FALSE(start.initial);
}

}  // namespace
