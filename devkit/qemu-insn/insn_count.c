/*
 * Instruction counter for qemu-user, as a plugin through qemu's plugin
 * interface (API version 1, qemu 7.2 and later). Debian ships neither a
 * ready counter nor the interface's header, so the few declarations used are
 * written out below from the interface's documentation.
 *
 * Counts every guest instruction executed (added once per translated block as
 * the block starts), and separately those between two marks the program
 * makes: close() of the descriptor -1000001 opens the counted region,
 * close(-1000002) closes it. Both calls fail at once with EBADF and change
 * nothing, and the program needs no symbols. At exit it prints
 *   insns_total <n>
 *   insns_marked <n>
 * to qemu's log (standard error without -D).
 *
 *   qemu-arm -plugin ./libinsn_count.so -cpu cortex-a15 ./program
 *
 * With the argument hot=N (-plugin ./libinsn_count.so,hot=40) it also prints
 * the N translated blocks that executed the most instructions, as
 *   hot <guest address> <instructions> <executions>
 * to find where a loop spends them (map the address to the disassembly by
 * the program's load address, which qemu-user reports with -d page).
 */
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- the parts of the plugin interface this counter uses ---- */
typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t; /* not read */
struct qemu_plugin_tb;

enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_syscall_cb_t)(qemu_plugin_id_t id, unsigned int vcpu_index, int64_t num,
                                              uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                                              uint64_t a6, uint64_t a7, uint64_t a8);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op, void *ptr,
                                              uint64_t imm);
void qemu_plugin_register_vcpu_syscall_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_syscall_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
void qemu_plugin_outs(const char *string);

#define EXPORT __attribute__((visibility("default")))
EXPORT int qemu_plugin_version = 1;
EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv);
/* ---- end of the interface ---- */

/* The marks, as the low 32 bits of the first argument (a 32-bit guest passes
 * them without sign extension). */
#define MARK_START 0xFFF0BDBFu /* -1000001 */
#define MARK_STOP 0xFFF0BDBEu  /* -1000002 */

static uint64_t total;      /* added to by the translated code itself */
static uint64_t marked;
static uint64_t openedAt;
static bool open;

/* The hot-block profile: one record per translation (a block translated
 * twice has two), kept until exit. */
struct Block {
    uint64_t vaddr;
    uint64_t insns;
    uint64_t execs; /* added to by the translated code */
};
static size_t hotShown;
static struct Block **blocks;
static size_t numBlocks, blockCapacity;

static void onTranslate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &total, n);
    if (hotShown == 0) return;
    if (numBlocks == blockCapacity) {
        const size_t capacity = blockCapacity != 0 ? 2 * blockCapacity : 4096;
        struct Block **grown = realloc(blocks, capacity * sizeof *grown);
        if (grown == NULL) return;
        blocks = grown;
        blockCapacity = capacity;
    }
    struct Block *b = calloc(1, sizeof *b);
    if (b == NULL) return;
    b->vaddr = qemu_plugin_tb_vaddr(tb);
    b->insns = n;
    blocks[numBlocks++] = b;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->execs, 1);
}

static int dearerFirst(const void *x, const void *y) {
    const struct Block *a = *(struct Block *const *)x, *b = *(struct Block *const *)y;
    const uint64_t ca = a->insns * a->execs, cb = b->insns * b->execs;
    return ca < cb ? 1 : ca > cb ? -1 : 0;
}

static void onSyscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                      uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
    (void)id, (void)vcpu, (void)num, (void)a2, (void)a3, (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
    const uint32_t mark = (uint32_t)a1;
    if (mark == MARK_START && !open) {
        open = true;
        openedAt = total;
    } else if (mark == MARK_STOP && open) {
        open = false;
        marked += total - openedAt;
    }
}

static void onExit(qemu_plugin_id_t id, void *userdata) {
    (void)id, (void)userdata;
    char line[128];
    snprintf(line, sizeof line, "insns_total %" PRIu64 "\ninsns_marked %" PRIu64 "\n", total, marked);
    qemu_plugin_outs(line);
    if (hotShown == 0) return;
    qsort(blocks, numBlocks, sizeof *blocks, dearerFirst);
    for (size_t i = 0; i < numBlocks && i < hotShown; ++i) {
        snprintf(line, sizeof line, "hot 0x%" PRIx64 " %" PRIu64 " %" PRIu64 "\n", blocks[i]->vaddr, blocks[i]->insns,
                 blocks[i]->execs);
        qemu_plugin_outs(line);
    }
}

int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
    (void)info;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "hot=", 4) == 0) hotShown = (size_t)strtoul(argv[i] + 4, NULL, 10);
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, onTranslate);
    qemu_plugin_register_vcpu_syscall_cb(id, onSyscall);
    qemu_plugin_register_atexit_cb(id, onExit, NULL);
    return 0;
}
