/* The archiver library's C interface: the Zip DLL entry points and the
 * records handed over through them.
 *
 * Boundary rules:
 * - Every text is NUL-terminated, in the ANSI code page, and owned by the
 *   caller. A record and its texts live only for the call that hands them
 *   over: the library copies what it needs before it returns.
 * - No exception crosses this boundary in either direction: the library
 *   returns a ZE_* result; the caller's callbacks swallow their own errors.
 * - The callbacks are called on the thread that called ZpArchive, during
 *   that call, and never afterwards. ZpArchive deflates on worker threads of
 *   its own (one per core); they never call back and have ended when it
 *   returns (on Windows the threads are the system's thread pool's, which
 *   stay; no work of the library runs on them once ZpArchive has returned).
 * - The service callback gets each file's entry name before the file is
 *   packed, and again after every 32 MiB of a long file, so that a stop
 *   (answer 1) is heard within a file; the run then ends with ZE_ABORT.
 *   (Not within a stored file added to an existing archive: the container
 *   library copies those when it closes the archive.)
 * On a 32-bit build the layouts are exactly the interface's (checked below);
 * on 64-bit the same fields in the same order with 8-byte texts and code
 * addresses, naturally aligned (checked below too). */
#ifndef NELVIK_ARCHIVER_ZIPDLL_H
#define NELVIK_ARCHIVER_ZIPDLL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZIPAPI __stdcall
#else
#define ZIPAPI
#endif

/* The options record, in the 128-byte form of the interface's version 2.3.
 * Flags are 0 or 1 unless noted. Fields this system never sets are named for
 * their offset and must stay 0. */
typedef struct ZPOPT {
  char* Date;      /*   0: never set */
  char* szRootDir; /*   4: folder made current before archiving; null = none */
  char* szTempDir; /*   8: never set */
  int32_t reserved12;
  int32_t reserved16;
  int32_t fEncrypt; /*  20: encrypt entries, asking for the password */
  int32_t fSystem;  /*  24: include system and hidden files */
  int32_t fVolume;  /*  28: store the volume label */
  int32_t reserved32;
  int32_t fNoDirEntries; /*  36: make no entries for folders */
  int32_t reserved40;
  int32_t reserved44;
  int32_t fVerbose; /*  48: verbose messages */
  int32_t fQuiet;   /*  52: no messages */
  int32_t fCRLF_LF; /*  56: turn CR LF into LF */
  int32_t fLF_CRLF; /*  60: turn LF into CR LF */
  int32_t fJunkDir; /*  64: store names without their folders */
  int32_t fGrow;    /*  68: add to an existing archive */
  int32_t reserved72;
  int32_t reserved76;
  int32_t fDeleteEntries; /* 80: delete the listed entries from the archive */
  int32_t fUpdate;        /*  84: replace only entries older than their file */
  int32_t fFreshen;       /*  88: replace existing entries only, add none */
  int32_t reserved92;
  int32_t reserved96;
  int32_t reserved100;
  int32_t reserved104;
  int32_t reserved108;
  int32_t reserved112;
  int32_t fRecurse; /* 116: 2 = walk folders, 0 = don't */
  int32_t reserved120;
  char fLevel; /* 124: ASCII digit '0'..'9'; 0 = default level */
  char reserved125[3];
} ZPOPT;

/* The comment record returned by the comment callback. */
typedef struct ZPCOMMENT {
  char text[4097];
} ZPCOMMENT;

typedef int32_t(ZIPAPI* DLLPRNT)(const char* message, int32_t size);
/* buffer: the library's password buffer, zero-filled, of `size` bytes (at
 * least 256); the callback writes at most 254 bytes and no NUL. A password
 * that fills more of the buffer is refused (ZE_PARMS), never cut. */
typedef int32_t(ZIPAPI* DLLPASSWORD)(char* buffer, int32_t size, const char* prompt,
                                     const char* name);
typedef ZPCOMMENT(ZIPAPI* DLLCOMMENT)(char* buffer);
typedef int32_t(ZIPAPI* DLLSERVICE)(const char* text, int32_t size);

/* Handed to ZpInit; the order is print, password, comment, service. */
typedef struct UserCallbacks {
  DLLPRNT print;
  DLLPASSWORD password;
  DLLCOMMENT comment;
  DLLSERVICE service;
} UserCallbacks;
typedef UserCallbacks USERCALLBACKS; /* the older spelling, kept as an alias */

#define ZIP_NAME_LIST_ENTRIES 1024
/* Handed to ZpArchive: entries 0..count-1 are the file specs, entry count is
 * null, entry count+1 an empty text, the rest null. */
typedef struct ZipNameList {
  char* names[ZIP_NAME_LIST_ENTRIES];
} ZipNameList;
typedef ZipNameList ZIPNAMES; /* the older spelling, kept as an alias */

/* Results of ZpArchive. */
#define ZE_OK 0       /* success */
#define ZE_MEM 4      /* out of memory */
#define ZE_LOGIC 5    /* internal failure */
#define ZE_PARMS 16   /* bad options or arguments */
#define ZE_OPEN 18    /* an input file cannot be read */
#define ZE_MISSING 12 /* a listed file (or, for a delete, entry or archive) is missing */
#define ZE_NONE 13    /* nothing to do: no names, or nothing to add or change */
#define ZE_CREAT 15   /* the archive cannot be written */
#define ZE_READ 11    /* the existing archive cannot be read */
#define ZE_ABORT 9    /* stopped by the service callback or a declined password */

/* Takes the callbacks for the runs that follow. Returns 1. */
int32_t ZIPAPI ZpInit(UserCallbacks* callbacks);
/* Takes a copy of the options (texts included). Returns 1 when accepted. */
int32_t ZIPAPI ZpSetOptions(ZPOPT* options);
/* Runs one job on the archive `zip_name` with `count` specs from `names`. */
int32_t ZIPAPI ZpArchive(int32_t count, const char* zip_name, ZipNameList* names);

#ifdef __cplusplus
} /* extern "C" */

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ZPOPT) == 128, "ZPOPT is 128 bytes");
static_assert(offsetof(ZPOPT, szRootDir) == 4 && offsetof(ZPOPT, fEncrypt) == 20 &&
                  offsetof(ZPOPT, fSystem) == 24 && offsetof(ZPOPT, fVolume) == 28 &&
                  offsetof(ZPOPT, fNoDirEntries) == 36 && offsetof(ZPOPT, fVerbose) == 48 &&
                  offsetof(ZPOPT, fQuiet) == 52 && offsetof(ZPOPT, fCRLF_LF) == 56 &&
                  offsetof(ZPOPT, fLF_CRLF) == 60 && offsetof(ZPOPT, fJunkDir) == 64 &&
                  offsetof(ZPOPT, fGrow) == 68 && offsetof(ZPOPT, fDeleteEntries) == 80 &&
                  offsetof(ZPOPT, fUpdate) == 84 && offsetof(ZPOPT, fFreshen) == 88 &&
                  offsetof(ZPOPT, fRecurse) == 116 && offsetof(ZPOPT, fLevel) == 124,
              "ZPOPT field offsets");
static_assert(sizeof(UserCallbacks) == 16, "UserCallbacks is 16 bytes");
static_assert(sizeof(ZipNameList) == 4096, "ZipNameList is 4096 bytes");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* The three texts take 24 bytes, so every flag sits 12 bytes further on;
 * the record ends padded to the alignment of its texts. */
static_assert(sizeof(ZPOPT) == 144 && alignof(ZPOPT) == 8, "ZPOPT is 144 bytes on 64 bits");
static_assert(offsetof(ZPOPT, szRootDir) == 8 && offsetof(ZPOPT, szTempDir) == 16 &&
                  offsetof(ZPOPT, reserved12) == 24 && offsetof(ZPOPT, fEncrypt) == 32 &&
                  offsetof(ZPOPT, fSystem) == 36 && offsetof(ZPOPT, fVolume) == 40 &&
                  offsetof(ZPOPT, fNoDirEntries) == 48 && offsetof(ZPOPT, fVerbose) == 60 &&
                  offsetof(ZPOPT, fQuiet) == 64 && offsetof(ZPOPT, fCRLF_LF) == 68 &&
                  offsetof(ZPOPT, fLF_CRLF) == 72 && offsetof(ZPOPT, fJunkDir) == 76 &&
                  offsetof(ZPOPT, fGrow) == 80 && offsetof(ZPOPT, fDeleteEntries) == 92 &&
                  offsetof(ZPOPT, fUpdate) == 96 && offsetof(ZPOPT, fFreshen) == 100 &&
                  offsetof(ZPOPT, fRecurse) == 128 && offsetof(ZPOPT, fLevel) == 136,
              "ZPOPT field offsets on 64 bits");
static_assert(offsetof(UserCallbacks, password) == 8 && offsetof(UserCallbacks, comment) == 16 &&
                  offsetof(UserCallbacks, service) == 24 && sizeof(UserCallbacks) == 32,
              "UserCallbacks is 32 bytes on 64 bits");
static_assert(sizeof(ZipNameList) == 8192, "ZipNameList is 8192 bytes on 64 bits");
#endif
static_assert(sizeof(ZPCOMMENT) == 4097, "the comment record is 4097 bytes");
#endif

#endif
