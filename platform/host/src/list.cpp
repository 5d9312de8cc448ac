/*
 * Doubly linked lists over QrtListNode. Each node is the first member of a
 * host record that remembers which list holds it, so a node added to a
 * second list or removed from the wrong one is caught instead of corrupting
 * both. Not thread-safe by itself: callers lock around it.
 */
#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>

#include "host_internal.h"
#include "krohost/host.h"

struct QrtList {
    QrtListNode* head = nullptr;
    QrtListNode* tail = nullptr;
};

namespace {

using krohost::detail::counters;
using krohost::detail::report_misuse;

struct HostNode {
    QrtListNode pub;                // first: a QrtListNode* is a HostNode*
    QrtList* list = nullptr;        // the list that holds it, if any
};

HostNode* host_of(QrtListNode* node) { return reinterpret_cast<HostNode*>(node); }

// Off unless a test sets one: list calls are on every frame's path.
std::atomic<bool> list_observed{false};
std::mutex list_observer_mutex;
std::function<void(std::string_view, QrtList*)> list_observer;

void observe(std::string_view call, QrtList* list)
{
    if (!list_observed.load(std::memory_order_acquire))
        return;
    std::function<void(std::string_view, QrtList*)> observer;
    {
        std::lock_guard lock(list_observer_mutex);
        observer = list_observer;
    }
    if (observer)
        observer(call, list);
}

void unlink(QrtList* list, QrtListNode* node)
{
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    node->prev = nullptr;
    node->next = nullptr;
    host_of(node)->list = nullptr;
}

} // namespace

extern "C" {

QrtList* QRT_ListCreate(void)
{
    counters().lists.fetch_add(1, std::memory_order_relaxed);
    return new QrtList;
}

void QRT_ListDestroy(QrtList* list)
{
    if (list == nullptr)
        return;
    // Nodes still in the list stay allocated (and counted) but belong to no list.
    for (QrtListNode* node = list->head; node != nullptr;) {
        QrtListNode* next = node->next;
        node->prev = node->next = nullptr;
        host_of(node)->list = nullptr;
        node = next;
    }
    delete list;
    counters().lists.fetch_sub(1, std::memory_order_relaxed);
}

QrtListNode* QRT_ListGetHead(QrtList* list) { return list ? list->head : nullptr; }

QrtListNode* QRT_ListGetNext(QrtList*, QrtListNode* node) { return node ? node->next : nullptr; }

int QRT_ListAddTail(QrtList* list, QrtListNode* node)
{
    observe("QRT_ListAddTail", list);
    if (list == nullptr || node == nullptr)
        return -1;
    if (host_of(node)->list != nullptr) {
        std::ostringstream message;
        message << "QRT_ListAddTail(" << list << ", " << node << "): the node is still in list "
                << host_of(node)->list;
        report_misuse(message.str());
        return -1;
    }
    node->prev = list->tail;
    node->next = nullptr;
    if (list->tail != nullptr)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    host_of(node)->list = list;
    return 0;
}

int QRT_ListDel(QrtList* list, QrtListNode* node)
{
    observe("QRT_ListDel", list);
    if (list == nullptr || node == nullptr)
        return -1;
    if (host_of(node)->list != list) {
        std::ostringstream message;
        message << "QRT_ListDel(" << list << ", " << node << "): the node is not in that list";
        report_misuse(message.str());
        return -1;
    }
    unlink(list, node);
    return 0;
}

QrtListNode* QRT_List_Node_new_data(void* data)
{
    auto* node = new HostNode{};
    node->pub.data = data;
    counters().nodes.fetch_add(1, std::memory_order_relaxed);
    return &node->pub;
}

void QRT_List_Node_delete(QrtListNode* node)
{
    if (node == nullptr)
        return;
    HostNode* host = host_of(node);
    if (host->list != nullptr) {
        std::ostringstream message;
        message << "QRT_List_Node_delete(" << node << "): the node is still in list " << host->list
                << "; unlinked first";
        report_misuse(message.str());
        unlink(host->list, node);
    }
    delete host;
    counters().nodes.fetch_sub(1, std::memory_order_relaxed);
}

} // extern "C"

namespace krohost {

void set_list_observer(std::function<void(std::string_view call, QrtList* list)> observer)
{
    std::lock_guard lock(list_observer_mutex);
    list_observed.store(static_cast<bool>(observer), std::memory_order_release);
    list_observer = std::move(observer);
}

} // namespace krohost
