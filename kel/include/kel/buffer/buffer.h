// Buffers as handed between a host and its streams.
//
//   kel_buffer --datas--> kel_data[n_datas] --chunk--> kel_chunk
//                          data: mapped memory, maxsize bytes
//                          chunk: offset/size of the valid bytes
#pragma once

#include "kel/utils/defs.h"

enum kel_data_type {
    KEL_DATA_Invalid = 0,
    KEL_DATA_MemPtr = 1, // data points to memory of the process
    KEL_DATA_MemFd = 2,  // fd is a memory file, mapped at data
    KEL_DATA_DmaBuf = 3,
    KEL_DATA_MemId = 4,
};

#define KEL_CHUNK_FLAG_NONE 0
#define KEL_CHUNK_FLAG_CORRUPTED (1 << 0)
#define KEL_CHUNK_FLAG_EMPTY (1 << 1)

struct kel_chunk {
    uint32_t offset; // start of the valid bytes in the plane
    uint32_t size;   // count of valid bytes
    int32_t stride;  // bytes from one frame to the next
    int32_t flags;
};

#define KEL_DATA_FLAG_NONE 0
#define KEL_DATA_FLAG_READABLE (1u << 0)
#define KEL_DATA_FLAG_WRITABLE (1u << 1)
#define KEL_DATA_FLAG_DYNAMIC (1u << 2)
#define KEL_DATA_FLAG_READWRITE (KEL_DATA_FLAG_READABLE | KEL_DATA_FLAG_WRITABLE)

struct kel_data {
    uint32_t type; // enum kel_data_type
    uint32_t flags;
    int64_t fd;
    uint32_t mapoffset;
    uint32_t maxsize; // capacity of the plane in bytes
    void *data;       // start of the mapped memory
    struct kel_chunk *chunk;
};

struct kel_meta {
    uint32_t type;
    uint32_t size;
    void *data;
};

struct kel_buffer {
    uint32_t n_metas;
    uint32_t n_datas;
    struct kel_meta *metas;
    struct kel_data *datas;
};
