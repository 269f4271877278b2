// The libntfs-3g functions the plug-in calls, each forwarding to libntfs-3g.so.89
// opened on the first call (see platform/dynlib/dynlib.h).
#include "platform/dynlib/ntfs/ntfs.h"

namespace dynlib::ntfs {

Library& Lib() {
  static Library lib("libntfs-3g.so.89", "libntfs-3g89");
  return lib;
}

ntfschar* Unnamed() {
  static ntfschar* const name = static_cast<ntfschar*>(Lib().Need("AT_UNNAMED"));
  return name;
}

}  // namespace dynlib::ntfs

#define KR_NTFS(ret, name, params, args) KR_DYNLIB_FORWARD(dynlib::ntfs::Lib(), ret, name, params, args)

KR_NTFS(ntfs_volume*, ntfs_mount, (const char* name, ntfs_mount_flags flags), (name, flags))
KR_NTFS(int, ntfs_umount, (ntfs_volume * vol, const BOOL force), (vol, force))
KR_NTFS(int, ntfs_volume_get_free_space, (ntfs_volume * vol), (vol))
KR_NTFS(int, ntfs_open_secure, (ntfs_volume * vol), (vol))
KR_NTFS(int, ntfs_close_secure, (ntfs_volume * vol), (vol))
KR_NTFS(void, ntfs_destroy_security_context, (struct SECURITY_CONTEXT * scx), (scx))
KR_NTFS(le32, ntfs_inherited_id, (struct SECURITY_CONTEXT * scx, ntfs_inode* dir, BOOL fordir), (scx, dir, fordir))

KR_NTFS(ntfs_inode*, ntfs_pathname_to_inode, (ntfs_volume * vol, ntfs_inode* parent, const char* path),
        (vol, parent, path))
KR_NTFS(int, ntfs_inode_close, (ntfs_inode * ni), (ni))
KR_NTFS(ntfs_inode*, ntfs_create, (ntfs_inode * dir, le32 securid, const ntfschar* name, u8 len, mode_t type),
        (dir, securid, name, len, type))
KR_NTFS(int, ntfs_readdir, (ntfs_inode * dir, s64* pos, void* dirent, ntfs_filldir_t filldir),
        (dir, pos, dirent, filldir))

KR_NTFS(ntfs_attr*, ntfs_attr_open, (ntfs_inode * ni, const ATTR_TYPES type, ntfschar* name, u32 len),
        (ni, type, name, len))
KR_NTFS(void, ntfs_attr_close, (ntfs_attr * na), (na))
KR_NTFS(s64, ntfs_attr_pread, (ntfs_attr * na, const s64 pos, s64 count, void* b), (na, pos, count, b))
KR_NTFS(s64, ntfs_attr_pwrite, (ntfs_attr * na, const s64 pos, s64 count, const void* b), (na, pos, count, b))
KR_NTFS(int, ntfs_attr_truncate, (ntfs_attr * na, const s64 size), (na, size))

KR_NTFS(int, ntfs_mbstoucs, (const char* ins, ntfschar** outs), (ins, outs))
KR_NTFS(int, ntfs_ucstombs, (const ntfschar* ins, const int len, char** outs, int outsLen), (ins, len, outs, outsLen))
