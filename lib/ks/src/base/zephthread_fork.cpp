// Fork with handlers, and the child's adjustment of thread ids and locks.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ks/pfm.h"
#include "ks/pfm_signal.h"
#include "ks/zephthread.h"
#include "base/pfm_internal.h"

// Wraps fork() with three lists of registered handlers. Registration appends to the lists. A fork
// runs the prepare handlers newest first, takes the library's locks so that the child does not
// inherit them in mid-change, forks, and then runs the parent or child handlers oldest first.
// Before its handlers, the child corrects the recorded thread ids and the library attachment. One
// plain mutex guards the lists and stays held from before the prepare handlers until the other
// locks are given back.
int zephthread_detail::fork_mutex_update = 0;
pthread_t zephthread_detail::fork_thread_id = 0;
pthread_t zephthread_detail::post_fork_thread_id = 0;

namespace {

struct handler_node {
    void (*handler)();
    llist_d link;
};

pthread_mutex_t zephthread_fork_mutex = PTHREAD_MUTEX_INITIALIZER;
llist_d zephthread_fork_prepare_list = {nullptr, nullptr, nullptr};
llist_d zephthread_fork_parent_list = {nullptr, nullptr, nullptr};
llist_d zephthread_fork_child_list = {nullptr, nullptr, nullptr};

// A list that was never added to has null links, while a filled one leads back to its head; the
// loop stops at either.
void run_oldest_first(llist_d* head) {
    for (llist_d* e = head->next; e != nullptr && e != head; e = e->next) {
        static_cast<handler_node*>(e->data)->handler();
    }
}

void run_newest_first(llist_d* head) {
    for (llist_d* e = head->prev; e != nullptr && e != head; e = e->prev) {
        static_cast<handler_node*>(e->data)->handler();
    }
}

void dump_list(const char* name, llist_d* head) {
    ZEPHTHREAD_TRACE("%s fork handlers:\n", name);
    for (llist_d* e = head->next; e != nullptr && e != head; e = e->next) {
        ZEPHTHREAD_TRACE("  %p\n",
                         reinterpret_cast<void*>(static_cast<handler_node*>(e->data)->handler));
    }
}

// The child's view of the thread that forked.
void zephthread_fork_child() {
    using namespace zephthread_detail;
    pthread_t self = pthread_self();
    if (!pthread_equal(self, fork_thread_id) && fork_mutex_update == 0) fork_mutex_update = 1;
    post_fork_thread_id = self;
    pthread_t attached = zephthread_lib_attached_tid.load(std::memory_order_relaxed);
    // If the forking thread was the attached one, the child's single thread takes the attachment
    // over under its own id.
    if (attached != 0 && pthread_equal(attached, fork_thread_id)) zephthread_force_attach_lib();
}

}  // namespace

// Returns 0 or ENOMEM. A null handler is skipped, so a caller that passes just a child handler
// adds one node, to the child list.
int zephthread_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
    void (*handlers[3])() = {prepare, parent, child};
    llist_d* lists[3] = {&zephthread_fork_prepare_list, &zephthread_fork_parent_list,
                         &zephthread_fork_child_list};
    handler_node* nodes[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        if (handlers[i] == nullptr) continue;
        nodes[i] = static_cast<handler_node*>(std::calloc(1, sizeof(handler_node)));
        if (nodes[i] == nullptr) {
            // The nodes are made before any is linked, so a failure here leaves the lists as they
            // were; free() ignores the null slots.
            for (handler_node* made : nodes) std::free(made);
            return ENOMEM;
        }
        nodes[i]->handler = handlers[i];
    }
    pthread_mutex_lock(&zephthread_fork_mutex);
    for (int i = 0; i < 3; ++i) {
        if (nodes[i] != nullptr)
            llist_d_insert(lists[i], nodes[i], &nodes[i]->link, LLIST_D_AT_END);
    }
    pthread_mutex_unlock(&zephthread_fork_mutex);
    return 0;
}

void zephthread_dump_fork_handlers() {
    if (!zephthread_trace_on()) return;
    pthread_mutex_lock(&zephthread_fork_mutex);
    dump_list("prepare", &zephthread_fork_prepare_list);
    dump_list("parent", &zephthread_fork_parent_list);
    dump_list("child", &zephthread_fork_child_list);
    pthread_mutex_unlock(&zephthread_fork_mutex);
}

pid_t zephthread_fork(int fork_type) {
    using namespace zephthread_detail;
    pfm_init();
    // Stays held while handlers run, so a handler that calls zephthread_atfork or zephthread_fork
    // would wait on its own thread.
    pthread_mutex_lock(&zephthread_fork_mutex);
    bool hooks = fork_type >= ZEPHTHREAD_FORK_EXEC && fork_type <= ZEPHTHREAD_FORK_ALL;
    if (hooks) {
        run_newest_first(&zephthread_fork_prepare_list);
        if (fork_mutex_update != 1) fork_thread_id = pthread_self();
    }
    pfm_collect_all_locks();
    zephthread_mutex_lock(&zephthread_lock);
    pid_t pid = fork();
    if (pid < 0) {
        ZEPHTHREAD_TRACE("zephthread_fork() fails to create child process\n");
    } else if (pid > 0) {
        if (fork_type == ZEPHTHREAD_FORK_EXEC || fork_type == ZEPHTHREAD_FORK_ALL) {
            run_oldest_first(&zephthread_fork_parent_list);
        }
    } else if (hooks) {
        zephthread_fork_child();
        run_oldest_first(&zephthread_fork_child_list);
        if (fork_type == ZEPHTHREAD_FORK_EXEC) pfm_proc_asignals(SIG_UNBLOCK);
    }
    // Parent and child both pass here: the child has copies of the held locks and must release its
    // own, in reverse order of taking.
    zephthread_mutex_unlock(&zephthread_lock);
    pfm_release_all_locks();
    pthread_mutex_unlock(&zephthread_fork_mutex);
    return pid;
}
