// Each thread's converters. The slot, the prototypes and the settings are
// made once per process, so each scenario runs in a child of its own.
#include <gtest/gtest.h>
#include <pthread.h>

#include <barrier>
#include <string>
#include <thread>

#include "child_scenario.h"
#include "conv_probe.h"
#include "textconv/conv_selection.h"
#include "textconv/thread_conv.h"
#include "thread/tls_slot.h"

namespace {

using namespace Velk;
using child_scenario::RunInChild;
using conv_probe::Describe;

// Compares addresses only, so two equal but separate converters count as different.
std::string Same(const void* a, const void* b) { return a == b ? "same" : "different"; }

TEST(ThreadConv, OneObjectServesBothWhenTheDefaultIsUtf8) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                       [] {
                         // The UTF-8 converter is requested first, so the default request that
                         // follows has to take over the existing object instead of making a second
                         // one.
                         TTextConv* utf8_conv = GetThreadUtf8Conv();
                         TTextConv* default_conv = GetThreadConv();
                         std::string report = Same(utf8_conv, default_conv) + " " + Describe(*default_conv);
                         // The sharing the other way round, on an object that counts its end.
                         ReleaseThreadConverters();
                         int destroyed = 0;
                         // Only the default place is filled. The UTF-8 request has to find this
                         // object, and the counter must outlive it because the object reports its
                         // end there.
                         IMPL::SetThreadConverters(new conv_probe::counted_conv(destroyed), nullptr);
                         report += " | " + Same(GetThreadUtf8Conv(), GetThreadConv());
                         ReleaseThreadConverters();
                         // A count of 1 shows that an object serving both roles is deleted once,
                         // not once for each role.
                         return report + " " + std::to_string(destroyed);
                       }),
            "same iconv UTF-8 | same 1");
}

TEST(ThreadConv, TwoObjectsWhenTheDefaultIsNotUtf8) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         TTextConv* default_conv = GetThreadConv();
                         TTextConv* utf8_conv = GetThreadUtf8Conv();
                         // Without a locale the C library calls its charset ANSI_X3.4-1968, which
                         // is ASCII, so UTF-8 needs an object of its own. The last comparison
                         // shows that making it did not replace the default one.
                         return Same(default_conv, utf8_conv) + " " + Describe(*default_conv) + " | " +
                                Describe(*utf8_conv) + " | " + Same(GetThreadConv(), default_conv);
                       }),
            "different iconv ANSI_X3.4-1968 | iconv UTF-8 | same");
}

TEST(ThreadConv, ReleasesAreSafeAndTheNextRequestStartsAgain) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                       [] {
                         // Releasing must also work while the thread has no record, both here and
                         // on the repeated call.
                         ReleaseThreadConverters();  // never converted
                         ReleaseThreadConverters();
                         int destroyed = 0;
                         TTextConv* counted = new conv_probe::counted_conv(destroyed);
                         // The same pointer goes into both places, so the release has to notice
                         // this and delete it once. The count is read after two releases and must
                         // still be 1.
                         IMPL::SetThreadConverters(counted, counted);
                         std::string report = Same(GetThreadConv(), counted) + " ";
                         ReleaseThreadConverters();
                         ReleaseThreadConverters();  // nothing left
                         report += std::to_string(destroyed) + " ";
                         // After the release the converter is built from the settings again, so an
                         // iconv object appears and not the counting one. The second request then
                         // returns the same object.
                         TTextConv* next = GetThreadConv();
                         return report + Describe(*next) + " " + Same(next, GetThreadConv());
                       }),
            "same 1 iconv UTF-8 same");
}

TEST(ThreadConv, ThreadsConvertWithObjectsOfTheirOwn) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                       [] {
                         TTextConv* seen[2] = {};
                         // Two arrivals complete a phase and the barrier then starts over, so it
                         // serves both waits of each thread.
                         std::barrier both(2);
                         const auto convert = [&](int i) {
                           // Lets both threads make their first request at about the same time, so
                           // what is made once per process is also requested concurrently.
                           both.arrive_and_wait();
                           seen[i] = GetThreadConv();
                           wstringEx wide;
                           seen[i]->AppendMBtoWC(wide, stringEx("\xC3\xA9"));
                           both.arrive_and_wait();  // both alive: neither record released
                           ReleaseThreadConverters();
                         };
                         std::thread first(convert, 0), second(convert, 1);
                         // Both threads write to seen and use the barrier by reference, so they
                         // must have ended before the result is read and these locals go away.
                         first.join();
                         second.join();
                         // The objects are gone by now and only their addresses count. These prove
                         // something because both objects were alive at the second wait: a freed
                         // address could otherwise have been used again.
                         return Same(seen[0], seen[1]);
                       }),
            "different");
}

TEST(ThreadConv, AThreadWhoseRecordCannotBeStoredGetsTheSharedFallbacks) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                       [] {
                         // A deleted key makes every pthread_setspecific fail.
                         CTlsSlot& slot = IMPL::ThreadConverterSlot().Slot();
                         // The slot was requested first, so its key already exists when it is
                         // deleted here.
                         pthread_key_delete(IMPL::tls_slot_inspector::Key(slot));
                         bool shared = true;
                         // Each round makes both requests. A converter allocated for a record that
                         // cannot be stored would add up over 1000 rounds and be reported at exit.
                         for (int i = 0; i < 1000; ++i)
                           shared = shared && GetThreadConv() == &IMPL::SharedFallbackConv() &&
                                    GetThreadUtf8Conv() == &IMPL::SharedPlainConv();
                         // There is no stored record to release, and the shared objects must
                         // survive the call, since both are used again in the next statement.
                         ReleaseThreadConverters();
                         return std::string(shared ? "shared " : "not shared ") + Describe(*GetThreadConv()) +
                                " | " + Describe(*GetThreadUtf8Conv());
                       },
                       /*exit_normally=*/true),  // the leak check runs
            "shared sysdef UTF-8 | plain ASCII");
}

}  // namespace
