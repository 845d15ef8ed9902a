// The Windows headers define as macros many names that the platform declares
// itself, in namespace win, with the same values (ERROR_SUCCESS, TRUE,
// MAX_PATH, GENERIC_READ, HKEY_CURRENT_USER, ...). Included right after the
// system headers: the macros go, so every source reads win::NAME the same
// way on both platforms and the platform's declarations are not rewritten.
#pragma once

#ifdef _WIN32
// clang-format off
#undef CREATE_ALWAYS
#undef CREATE_NEW
#undef DELETE
#undef ERROR_ACCESS_DENIED
#undef ERROR_ALREADY_EXISTS
#undef ERROR_BADDB
#undef ERROR_BAD_PATHNAME
#undef ERROR_BUFFER_OVERFLOW
#undef ERROR_CANTWRITE
#undef ERROR_DIR_NOT_EMPTY
#undef ERROR_DISK_FULL
#undef ERROR_FILENAME_EXCED_RANGE
#undef ERROR_FILE_EXISTS
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_INVALID_HANDLE
#undef ERROR_INVALID_NAME
#undef ERROR_INVALID_PARAMETER
#undef ERROR_KEY_DELETED
#undef ERROR_LOCK_VIOLATION
#undef ERROR_MOD_NOT_FOUND
#undef ERROR_MORE_DATA
#undef ERROR_NOT_ENOUGH_MEMORY
#undef ERROR_NOT_REGISTRY_FILE
#undef ERROR_NO_MORE_FILES
#undef ERROR_NO_MORE_ITEMS
#undef ERROR_PATH_NOT_FOUND
#undef ERROR_PROC_NOT_FOUND
#undef ERROR_REGISTRY_CORRUPT
#undef ERROR_REGISTRY_IO_FAILED
#undef ERROR_SHARING_VIOLATION
#undef ERROR_SUCCESS
#undef FALSE
#undef FILE_ATTRIBUTE_ARCHIVE
#undef FILE_ATTRIBUTE_DIRECTORY
#undef FILE_ATTRIBUTE_HIDDEN
#undef FILE_ATTRIBUTE_NORMAL
#undef FILE_ATTRIBUTE_READONLY
#undef FILE_ATTRIBUTE_REPARSE_POINT
#undef FILE_SHARE_DELETE
#undef FILE_SHARE_READ
#undef FILE_SHARE_WRITE
#undef GENERIC_READ
#undef GENERIC_WRITE
#undef HKEY_CLASSES_ROOT
#undef HKEY_CURRENT_USER
#undef IDCANCEL
#undef IDOK
#undef IDYES
#undef INVALID_FILE_ATTRIBUTES
#undef INVALID_HANDLE_VALUE
#undef KEY_ALL_ACCESS
#undef KEY_CREATE_LINK
#undef KEY_CREATE_SUB_KEY
#undef KEY_ENUMERATE_SUB_KEYS
#undef KEY_EXECUTE
#undef KEY_NOTIFY
#undef KEY_QUERY_VALUE
#undef KEY_READ
#undef KEY_SET_VALUE
#undef KEY_WOW64_32KEY
#undef KEY_WOW64_64KEY
#undef KEY_WRITE
#undef MAX_PATH
#undef MB_ICONEXCLAMATION
#undef MB_ICONINFORMATION
#undef MB_ICONQUESTION
#undef MB_ICONSTOP
#undef MB_OK
#undef MB_OKCANCEL
#undef MB_YESNO
#undef OPEN_ALWAYS
#undef OPEN_EXISTING
#undef READ_CONTROL
#undef REG_BINARY
#undef REG_CREATED_NEW_KEY
#undef REG_DWORD
#undef REG_DWORD_BIG_ENDIAN
#undef REG_EXPAND_SZ
#undef REG_LINK
#undef REG_MULTI_SZ
#undef REG_NONE
#undef REG_OPENED_EXISTING_KEY
#undef REG_OPTION_NON_VOLATILE
#undef REG_QWORD
#undef REG_SZ
#undef TRUE
#undef TRUNCATE_EXISTING
#undef WRITE_DAC
#undef WRITE_OWNER
// The A/W switch of the system headers, which would rename a method of the
// platform's file service.
#undef RemoveDirectory
// clang-format on
#endif
