/*
 * The framework's utility library: traces, tagged memory, files, lists,
 * sleeping and time. Provided by the loading process.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

int QRT_Trace(void* ctx, int level, const char* file, int line, const char* function,
              const char* format, ...) __attribute__((format(printf, 6, 7)));

void* QRT_Malloc(size_t size, int flags, int tag, const char* file, int line, const char* function);
void* QRT_Calloc(size_t count, size_t size, int flags, const char* file, int line,
                 const char* function);
void QRT_Free(void* block, int flags);

typedef struct QrtFile QrtFile;
QrtFile* QRT_FileOpen(const char* path, int mode);   /* mode 2: read the whole file */
int32_t QRT_FileSize(QrtFile* file);
int32_t QRT_FileRead(QrtFile* file, void* destination, int32_t size);
int QRT_FileClose(QrtFile* file);

/* A list node: two link words, then the data it carries. */
typedef struct QrtListNode {
    struct QrtListNode* prev;
    struct QrtListNode* next;
    void* data;
} QrtListNode;
typedef struct QrtList QrtList;

QrtList* QRT_ListCreate(void);
void QRT_ListDestroy(QrtList* list);
QrtListNode* QRT_ListGetHead(QrtList* list);
QrtListNode* QRT_ListGetNext(QrtList* list, QrtListNode* node);
int QRT_ListAddTail(QrtList* list, QrtListNode* node);
int QRT_ListDel(QrtList* list, QrtListNode* node);
QrtListNode* QRT_List_Node_new_data(void* data);
void QRT_List_Node_delete(QrtListNode* node);

void QRT_ThreadSleep(int duration);
int64_t QRT_TimevalDiff(struct timeval* first, struct timeval* later, struct timeval* scratch);
const char* QRT_FourCC_String(uint32_t fourcc, char* text);

#ifdef __cplusplus
}
#endif
