// CTlsSlot and the holder of process-wide slots: per-thread values, the
// failures of key creation, setting and deletion, and the one slot that
// racing first users share.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "string/exceptions.h"
#include "thread/tls_slot.h"

namespace {

using namespace Velk;
using failure_test::Thrown;

TEST(TlsSlot, ValuesArePerThreadAndNullUntilSet) {
  CTlsSlot slot;
  EXPECT_EQ(slot.GetValue(), nullptr);
  int mine = 0, theirs = 0;
  slot.SetValue(&mine);
  std::thread other([&] {
    EXPECT_EQ(slot.GetValue(), nullptr);
    slot.SetValue(&theirs);
    EXPECT_EQ(slot.GetValue(), &theirs);
  });  // ends with its value set: nothing runs for it
  other.join();
  EXPECT_EQ(slot.GetValue(), &mine);
  slot.SetValue(nullptr);
  EXPECT_EQ(slot.GetValue(), nullptr);
  slot.SetValue(&mine);
  CTlsSlot second;  // a second key is a second value
  EXPECT_EQ(second.GetValue(), nullptr);
}  // deleted while a value is set

TEST(TlsSlot, ASlotOnAKeyThatAnotherSlotUsedReadsNullEverywhere) {
  // A thread that set the old slot's value is still alive when the new
  // slot takes the key over (the system hands out the lowest free key).
  auto* old_slot = new CTlsSlot;
  const pthread_key_t key = IMPL::tls_slot_inspector::Key(*old_slot);
  int value = 0;
  std::barrier step(2);
  CTlsSlot* new_slot = nullptr;
  std::thread other([&] {
    old_slot->SetValue(&value);
    old_slot->SetValue(&step);  // a later change
    step.arrive_and_wait();     // the main thread swaps the slots
    step.arrive_and_wait();
    EXPECT_EQ(new_slot->GetValue(), nullptr);
    new_slot->SetValue(&value);
    EXPECT_EQ(new_slot->GetValue(), &value);
  });
  old_slot->SetValue(&value);
  step.arrive_and_wait();
  delete old_slot;
  new_slot = new CTlsSlot;
  EXPECT_EQ(IMPL::tls_slot_inspector::Key(*new_slot), key);
  EXPECT_EQ(new_slot->GetValue(), nullptr);
  step.arrive_and_wait();
  other.join();
  EXPECT_EQ(new_slot->GetValue(), nullptr);
  delete new_slot;
}

TEST(TlsSlot, SettingAndDeletingAReleasedKeyFail) {
  // A key deleted behind the slot's back is what makes both calls fail.
  auto* slot = new CTlsSlot;
  ASSERT_EQ(pthread_key_delete(IMPL::tls_slot_inspector::Key(*slot)), 0);
  auto f = Thrown<tlsExp>([&] { slot->SetValue(slot); });
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message, "CTlsSlot::SetValue - error set TLS Slot");
  f = Thrown<tlsExp>([&] { delete slot; });
  EXPECT_EQ(f.code, 4);
  EXPECT_EQ(f.message, "CTlsSlot::~CTlsSlot - error release TLS Slot\n  error code = " + std::to_string(EINVAL) +
                           "\n  error desc = the handle (key) value is invalid");
  // Silent while another exception propagates.
  EXPECT_THROW(
      {
        CTlsSlot scoped;
        ASSERT_EQ(pthread_key_delete(IMPL::tls_slot_inspector::Key(scoped)), 0);
        throw std::runtime_error("first");
      },
      std::runtime_error);
}

TEST(TlsSlot, CreationFailsWhenTheKeysRunOut) {
  std::vector<std::unique_ptr<CTlsSlot>> slots;
  failure_test::failure f;
  try {
    for (int i = 0; i < 4096; ++i) slots.push_back(std::make_unique<CTlsSlot>());
  } catch (const tlsExp& e) {
    f = {e.code, std::string(e.message.data(), e.message.length())};
  }
  slots.clear();  // before any assertion needs a key of its own
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, "CTlsSlot::CTlsSlot - error create TLS Slot\n  error code = " + std::to_string(EAGAIN) +
                           "\n  error desc = no necessary resources or process limit reached");
}

// The keys the slots keep copies for are the C library's own, below
// PTHREAD_KEYS_MAX. One beyond them (the first key a C library with more
// keys would hand out, through the fault seam) is given back and refused
// as keys that ran out are; a refused creation made no key.
TEST(TlsSlot, AKeyBeyondTheDirectCopiesIsGivenBackAndRefused) {
  if (!fault_walk::Preloaded()) return;
  const auto keys_beyond = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "velk_fault_keys_beyond"));
  ASSERT_NE(keys_beyond, nullptr);
  const std::string ran_out = "CTlsSlot::CTlsSlot - error create TLS Slot\n  error code = " + std::to_string(EAGAIN) +
                              "\n  error desc = no necessary resources or process limit reached";
  failure_test::failure f;
  EXPECT_TRUE(fault_walk::Planned("pthread_key_create@1:beyond", [&] { f = Thrown<tlsExp>([] { CTlsSlot slot; }); }));
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, ran_out);
  EXPECT_EQ(keys_beyond(), 0);
  // The system's own refusals, each in its words.
  EXPECT_TRUE(fault_walk::Planned("pthread_key_create@1:EAGAIN", [&] { f = Thrown<tlsExp>([] { CTlsSlot slot; }); }));
  EXPECT_EQ(f.message, ran_out);
  EXPECT_TRUE(fault_walk::Planned("pthread_key_create@1:ENOMEM", [&] { f = Thrown<tlsExp>([] { CTlsSlot slot; }); }));
  EXPECT_EQ(f.message, "CTlsSlot::CTlsSlot - error create TLS Slot\n  error code = " + std::to_string(ENOMEM) +
                           "\n  error desc = insufficient memory");
  // The last key the copies hold is the C library's last: a slot on it
  // keeps its values per thread as any other.
  std::vector<std::unique_ptr<CTlsSlot>> slots;
  try {
    for (int i = 0; i < PTHREAD_KEYS_MAX; ++i) slots.push_back(std::make_unique<CTlsSlot>());
  } catch (const tlsExp&) {
  }
  std::unique_ptr<CTlsSlot> last;
  for (auto& slot : slots)
    if (!last || IMPL::tls_slot_inspector::Key(*slot) > IMPL::tls_slot_inspector::Key(*last)) std::swap(last, slot);
  slots.clear();  // before any assertion or thread needs a key of its own
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(IMPL::tls_slot_inspector::Key(*last), static_cast<pthread_key_t>(PTHREAD_KEYS_MAX - 1));
  int value = 0;
  last->SetValue(&value);
  const void* seen = last->GetValue();
  void* elsewhere = &value;
  std::thread([&] { elsewhere = last->GetValue(); }).join();
  EXPECT_EQ(seen, &value);
  EXPECT_EQ(elsewhere, nullptr);
}

TEST(TlsSlot, MessageTable) {
  struct Row {
    IMPL::tls_failure failure;
    int error;
    int code;
    const char* text;
  };
  const Row rows[] = {
      {IMPL::tls_failure::create, ENOMEM, 1,
       "CTlsSlot::CTlsSlot - error create TLS Slot\n  error code = 12\n  error desc = insufficient memory"},
      {IMPL::tls_failure::create, EIO, 1,
       "CTlsSlot::CTlsSlot - error create TLS Slot\n  error code = 5\n  error desc = unknown system error"},
      {IMPL::tls_failure::release, EPERM, 4,
       "CTlsSlot::~CTlsSlot - error release TLS Slot\n  error code = 1\n  error desc = unknown system error"},
  };
  for (const Row& row : rows) {
    const auto f = Thrown<tlsExp>([&] { IMPL::ThrowTlsFailure(row.failure, row.error); });
    EXPECT_EQ(f.code, row.code);
    EXPECT_EQ(f.message, row.text);
  }
}

TEST(GlobalTlsSlot, RacingFirstUsersShareOneSlot) {
  auto* holder = new CGlobalTlsSlot;
  EXPECT_EQ(IMPL::tls_slot_inspector::Slot(*holder), nullptr);
  constexpr int threads = 8;
  std::atomic<int> ready{0};
  CTlsSlot* seen[threads] = {};
  std::vector<std::thread> users;
  for (int i = 0; i < threads; ++i)
    users.emplace_back([&, i] {
      ++ready;
      while (ready < threads) {
      }
      seen[i] = &holder->Slot();
      EXPECT_EQ(holder->GetValue(), nullptr);
      holder->SetValue(&seen[i]);
      EXPECT_EQ(holder->GetValue(), &seen[i]);
    });
  for (auto& user : users) user.join();
  for (CTlsSlot* slot : seen) EXPECT_EQ(slot, seen[0]);
  EXPECT_EQ(IMPL::tls_slot_inspector::Slot(*holder), seen[0]);
  EXPECT_EQ(holder->GetValue(), nullptr);  // this thread never set one
  delete holder;                           // deletes the slot (the leak check sees it)
}

}  // namespace
