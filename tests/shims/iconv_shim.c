/* A stand-in libiconv for the converter tests: libiconv_open, libiconv and
   libiconv_close over the C library's iconv, with knobs the tests set to
   script what the conversion calls report. */
#include <iconv.h>
#include <stddef.h>

/* One scripted conversion call: `feed` input bytes go to the real iconv
   (-1: all that are left), then `skip` more are consumed without output
   (-1: all), then the call reports -1 when `fail` is set. */
struct shim_step {
  int feed, skip, fail;
};

static struct shim_step script[16];
static int script_length, script_next;
static int calls, fail_close;

/* `steps` holds `count` triples {feed, skip, fail} for the next calls
   that have input; calls beyond the script pass through. */
void velk_shim_script(const int* steps, int count) {
  script_length = count < 16 ? count : 16;
  for (int i = 0; i < script_length; ++i) {
    script[i].feed = steps[3 * i];
    script[i].skip = steps[3 * i + 1];
    script[i].fail = steps[3 * i + 2];
  }
  script_next = 0;
}

/* Conversion calls so far, resets and flushes included. */
int velk_shim_calls(void) { return calls; }

/* Makes libiconv_close report a failure after closing. */
void velk_shim_fail_close(int fail) { fail_close = fail; }

static size_t take(int wanted, size_t left) {
  return wanted < 0 || (size_t)wanted > left ? left : (size_t)wanted;
}

iconv_t libiconv_open(const char* to_code, const char* from_code) { return iconv_open(to_code, from_code); }

size_t libiconv(iconv_t descriptor, char** in, size_t* in_left, char** out, size_t* out_left) {
  ++calls;
  if (!in || !*in || script_next >= script_length) return iconv(descriptor, in, in_left, out, out_left);
  const struct shim_step step = script[script_next++];
  size_t result = 0;
  const size_t fed = take(step.feed, *in_left);
  if (fed > 0) {
    const size_t rest = *in_left - fed;
    size_t part = fed;
    result = iconv(descriptor, in, &part, out, out_left);
    *in_left = part + rest;
  }
  const size_t skipped = take(step.skip, *in_left);
  *in += skipped;
  *in_left -= skipped;
  return step.fail ? (size_t)-1 : result;
}

int libiconv_close(iconv_t descriptor) {
  const int result = iconv_close(descriptor);
  return fail_close ? -1 : result;
}
