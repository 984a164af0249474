/* A library that exports none of the iconv names and needs no other
   library, not even the C library: a look-up in it cannot fall through to
   the C library's iconv. */
const int velk_noapi_shim = 1;
