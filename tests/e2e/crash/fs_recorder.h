/* The trace the recording layer (fs_recorder.c) writes and the power-loss test reads
 * (crash_states.h). Paths are relative to the recorded root; numbers are the host's byte
 * order, since the same machine writes and reads the trace. */
#ifndef CALVERIN_TESTS_E2E_FS_RECORDER_H
#define CALVERIN_TESTS_E2E_FS_RECORDER_H

#include <stdint.h>

enum FsrecType {
  FSREC_CREATE = 1,          /* path1 created as an empty file; ino, mode */
  FSREC_MKDIR = 2,           /* path1 created as an empty directory; mode */
  FSREC_RENAME = 3,          /* path1 moved to path2, replacing what was there */
  FSREC_UNLINK = 4,          /* path1 (a file) removed */
  FSREC_RMDIR = 5,           /* path1 (an empty directory) removed */
  FSREC_WRITE = 6,           /* data written into file ino at offset */
  FSREC_TRUNCATE = 7,        /* file ino cut (or extended with zeros) to offset bytes */
  FSREC_CHMOD = 8,           /* file ino (or path1) given the permission bits mode */
  FSREC_SYNC_FILE_BEGIN = 9, /* a flush of file ino started */
  FSREC_SYNC_FILE_END = 10,  /* the flush begun at record `offset` returned */
  FSREC_SYNC_DIR_BEGIN = 11, /* a flush of directory path1 started */
  FSREC_SYNC_DIR_END = 12,   /* the flush begun at record `offset` returned */
  FSREC_FOREIGN_RENAME = 13  /* a move across the root's boundary: the trace cannot follow it */
};

typedef struct FsrecHeader {
  uint32_t type;
  uint32_t mode;
  uint64_t seq;    /* the record's number in its process, from 0 */
  int64_t ns;      /* CLOCK_MONOTONIC when the change had been made */
  uint64_t ino;
  int64_t offset;
  uint32_t len1;   /* bytes of path1 after the header */
  uint32_t len2;   /* bytes of path2 after path1 */
  uint32_t dataLen; /* bytes of data after path2 */
  uint32_t pid;     /* the recording process: record numbers count per process */
} FsrecHeader;

#endif
