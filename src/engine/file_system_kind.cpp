// The table of file systems whose status queries are round trips to another process or host.
// Invariant: the table is data; adding a file system is adding a row.
#include "engine/file_system_kind.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace mordavine {

namespace {

struct LatencyBoundFileSystem {
    std::uint64_t magic;
    const char* name;  // for whoever reads the table
};

// Magic numbers the kernel headers do not all carry are written out.
constexpr LatencyBoundFileSystem kLatencyBound[] = {
    {NFS_SUPER_MAGIC, "nfs"},
    {SMB_SUPER_MAGIC, "smb"},
    {CIFS_SUPER_MAGIC, "cifs"},
    {SMB2_SUPER_MAGIC, "smb2"},
    {FUSE_SUPER_MAGIC, "fuse (sshfs, s3fs, ...)"},
    {CEPH_SUPER_MAGIC, "ceph"},
    {AFS_SUPER_MAGIC, "kafs"},
    {AFS_FS_MAGIC, "afs"},
    {CODA_SUPER_MAGIC, "coda"},
    {NCP_SUPER_MAGIC, "ncp"},
    {V9FS_MAGIC, "9p"},
    {OCFS2_SUPER_MAGIC, "ocfs2"},
    {0x01161970, "gfs2"},
    {0x0BD00BD0, "lustre"},
    {0x47504653, "gpfs"},
    {0x20030528, "orangefs"},
    {0x013111A8, "ibrix"},
    {0xAAD7AAEA, "panfs"},
    {0x19830326, "fhgfs/beegfs"},
};

}  // namespace

FileSystemKind file_system_kind(std::uint64_t magic) {
    for (const LatencyBoundFileSystem& fs : kLatencyBound)
        if (fs.magic == magic) return FileSystemKind::LatencyBound;
    return FileSystemKind::Local;
}

FileSystemKind file_system_kind_of(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return FileSystemKind::Local;
    // f_type is signed on some ABIs: keep only the 32 bits the magic numbers use.
    return file_system_kind(static_cast<std::uint64_t>(info.f_type) & 0xFFFFFFFFu);
}

}  // namespace mordavine
