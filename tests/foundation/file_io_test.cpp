/*
 * Exercises QmFile on real files in temporary folders: reading, writing, copying, moving, listing,
 * link handling and pauses. Tests build a small tree with Put, call a QmFile method and compare
 * the bytes on disk through Slurp; a call that must fail runs inside Caught, which hands back the
 * QmErr so its fields can be checked. Tables of lambdas put many operations through the same
 * checks. The pause tests share recorder globals that a fixture resets and hooks in through
 * QmSetSleep. Two link tests need root and are skipped without it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "file_test_util.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "test_env.h"

namespace {

// Needs an open descriptor: for a bad one fcntl returns -1, which has the flag's bit set as well.
bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// lstat looks at the link itself, so a dangling link still counts, while a missing path gives
// false.
bool fs_is_link(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Every entry of a folder, hidden ones too.
std::vector<std::string> AllEntries(const std::string& dir) {
    std::vector<std::string> out;
    // A folder that cannot be opened gives an empty list. Names are copied into strings at once,
    // because readdir may reuse its entry on the next call.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

}  // namespace

TEST(QmFileIo, BlankText) {
    EXPECT_TRUE(is_blank_text(""));
    EXPECT_TRUE(is_blank_text(" \t\r\n"));
    // Blank means space, tab, CR and LF here. Vertical tab and form feed, which isspace would
    // accept, count as text.
    EXPECT_FALSE(is_blank_text(" \v"));
    EXPECT_FALSE(is_blank_text("\f"));
    EXPECT_FALSE(is_blank_text(" a "));
}

TEST(QmFileIo, ReadFileWholeAndEmpty) {
    std::string dir = MakeTempDir("read");
    QmFile f;
    Put(dir + "/empty", "");
    // The odd starting value shows that ReadFile itself stores the 0.
    size_t size = 99;
    uint8_t* buf = f.ReadFile((dir + "/empty").c_str(), size);
    // An empty file still yields a buffer, holding just the closing zero byte, so a null result
    // cannot stand for "empty". The assert guards the read of buf[0] below.
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buf[0], 0);
    QmFile::Free(buf);

    // The explicit length keeps the embedded zero; built from the literal alone, the string would
    // end after "ab".
    std::string data("ab\0cd", 5);
    Put(dir + "/data", data);
    buf = f.ReadFile((dir + "/data").c_str(), size);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), data);
    // The closing zero sits at index 5, past the data, and is not counted in size.
    EXPECT_EQ(buf[5], 0);
    QmFile::Free(buf);
    QmFile::Free(nullptr);

    EXPECT_EQ(Slurp(dir + "/data"), data);
    // Old contents must be replaced, not appended to: the two nines have to be gone afterwards.
    std::vector<uint8_t> bytes{9, 9};
    f.ReadFileVector(dir + "/data", bytes);
    EXPECT_EQ(bytes, std::vector<uint8_t>({'a', 'b', 0, 'c', 'd'}));
}

TEST(QmFileIo, WriteTruncatesAndAddAppends) {
    std::string dir = MakeTempDir("write");
    std::string path = dir + "/f";
    QmFile f;
    Put(path, "old contents");
    // Writing zero bytes still truncates: the 12 old bytes go and an empty file stays.
    f.WriteFile(path, "", 0);
    EXPECT_EQ(f.SizeFile(path), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);  // umask 002 in tests

    std::string added = dir + "/added";
    // The first call creates the file, the empty one adds nothing, and the last continues at the
    // end: "ab" + "" + "cd".
    f.AddFile(added, "ab", 2);
    f.AddFile(added, "", 0);
    f.AddStringToFile(added, "cd");
    EXPECT_EQ(Slurp(added), "abcd");
    ASSERT_EQ(stat(added.c_str(), &st), 0);
    // This file was created by AddFile, so the mode is the one it asks for: read and write for
    // owner and group, read for others. The umask takes away only others' write, which is not
    // requested.
    EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST(QmFileIo, BufferedReader) {
    std::string dir = MakeTempDir("buf");
    std::string path = dir + "/f";
    Put(path, "0123456789");
    QmFile f;
    f.OpenFileBuf(path);
    EXPECT_EQ(f.m_file_name, path);
    EXPECT_TRUE(CloseOnExec(f.m_file_handle));
    std::vector<uint8_t> bytes;
    f.ReadFileBuf(4, bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123");
    char tmp[16];
    // Unlike ReadFileBuf, this form accepts a short read and returns the count: 10 bytes less the
    // 4 already taken leaves 6. At the end of the file it returns 0 and does not throw.
    EXPECT_EQ(f.ReadFileBufEx(tmp, sizeof tmp), 6u);
    EXPECT_EQ(f.ReadFileBufEx(tmp, sizeof tmp), 0u);
    // Fewer bytes than asked is an error that empties the vector.
    f.OpenFileBuf(path);
    // Opening again starts from the first byte. Taking 8 of the 10 leaves 2, so the next request
    // for 5 falls short.
    f.ReadFileBuf(8, bytes);
    QmErr e = Caught([&] { f.ReadFileBuf(5, bytes); });
    EXPECT_EQ(e.mess_2, "Ошибка чтения данных");
    EXPECT_EQ(e.func_2, "read");
    // num_param holds the count asked for, not the 2 bytes that were left. err_code stays 0
    // because no system call failed; the file simply ended.
    EXPECT_EQ(e.num_param, 5);
    EXPECT_EQ(e.err_code, 0);
    EXPECT_TRUE(bytes.empty());
    f.CloseFileBuf();
    // Closing resets both the handle and the name, and -1 is the state in which later buffered
    // reads are refused.
    EXPECT_EQ(f.m_file_handle, -1);
    EXPECT_TRUE(f.m_file_name.empty());

    // A failed open leaves no buffered file behind.
    EXPECT_THROW(f.OpenFileBuf(dir + "/missing"), QmErr);
    EXPECT_EQ(f.m_file_handle, -1);
    e = Caught([&] { f.ReadFileBufEx(tmp, 1); });
    EXPECT_EQ(e.mess_2, "Файл не был открыт");
    // Closing with nothing open must pass quietly.
    f.CloseFileBuf();

    // With 0 as the second argument the vector comes back empty, losing its old byte. With 3 the
    // result is not cut to three bytes: all ten arrive.
    std::vector<uint8_t> all{1};
    f.ReadFileVectorEx(path, 0, all);
    EXPECT_TRUE(all.empty());
    f.ReadFileVectorEx(path, 3, all);
    EXPECT_EQ(std::string(all.begin(), all.end()), "0123456789");
    // The vector read must not leave a buffered file open on the object.
    EXPECT_EQ(f.m_file_handle, -1);
}

// Every failing operation: the reason, the failed call and the parameters.
TEST(QmFileIo, ErrorFields) {
    std::string dir = MakeTempDir("errors");
    std::string missing = dir + "/missing";
    // The parent folder does not exist, so creating a file or folder at this path fails with
    // ENOENT.
    std::string nodir = dir + "/nodir/f";
    std::string full = dir + "/full";
    QmFile f;
    f.MakeDir(full);
    // One entry inside is enough for rmdir to fail with ENOTEMPTY. The same file later serves as a
    // valid copy source.
    Put(full + "/x", "x");
    unsetenv("ARKEM_SURELY_UNSET");
    const std::string large = dir + "/large";
    Put(large, "x");
    // Extends the file to one byte over the limit without writing the data, giving the smallest
    // size that must be refused.
    ASSERT_EQ(truncate(large.c_str(), static_cast<off_t>(QM_WHOLE_FILE_MAX) + 1), 0);

    // One failing call with the QmErr it must produce. mess_1 and func_1 name the QmFile method
    // that reports the failure, mess_2 and func_2 the step inside it that failed. An err_code of 0
    // marks a refusal made by a check, with no errno behind it.
    struct Case {
        const char* what;
        std::function<void(QmFile&)> action;
        const char* mess_1;
        const char* mess_2;
        const char* func_1;
        const char* func_2;
        std::string opt_param;
        std::string str_param;
        int err_code;
    };
    // This is the text expected in opt_param, compared character by character, not the flags
    // themselves.
    const std::string write_flags = "O_CREAT|O_RDWR|O_TRUNC, S_IRUSR|S_IWUSR|S_IRGRP|S_IWGRP|S_IROTH";
    // func_1 is the method where the failure arose, which may differ from the one called:
    // ReadFileString reports ReadFile, ReadFileStringEx reports ReadFileVectorEx, MoveLongFile
    // reports CopyLongFile, and GetNumProc reports OpenFileBuf. A change in how these methods call
    // each other therefore shows up in this table.
    const std::vector<Case> cases = {
        {"ReadFile", [&](QmFile& q) { size_t n; q.ReadFile(missing.c_str(), n); },
         "Ошибка чтения данных из файла", "Ошибка выполнения открытия файла", "ReadFile", "open", "O_RDONLY",
         missing, ENOENT},
        {"ReadFileString", [&](QmFile& q) { std::string t; q.ReadFileString(missing, t); },
         "Ошибка чтения данных из файла", "Ошибка выполнения открытия файла", "ReadFile", "open", "O_RDONLY",
         missing, ENOENT},
        {"OpenFileBuf", [&](QmFile& q) { q.OpenFileBuf(missing); }, "Ошибка открытия файла для чтения данных",
         "Ошибка выполнения открытия файла", "OpenFileBuf", "open", "O_RDONLY", missing, ENOENT},
        {"ReadFileBufEx", [&](QmFile& q) { char c; q.ReadFileBufEx(&c, 1); },
         "Ошибка чтения данных из файла без определения размера файла", "Файл не был открыт", "ReadFileBufEx",
         "( m_file_handle < 0 )", "", "", 0},
        {"ReadFileBuf", [&](QmFile& q) { std::vector<uint8_t> v; q.ReadFileBuf(1, v); },
         "Ошибка чтения данных из файла", "Файл не был открыт", "ReadFileBuf", "( m_file_handle < 0 )", "", "", 0},
        {"WriteFile", [&](QmFile& q) { q.WriteFile(nodir, "a", 1); }, "Ошибка функции записи данных в файл",
         "Ошибка создания файла", "WriteFile", "open", write_flags, nodir, ENOENT},
        {"AddFile", [&](QmFile& q) { q.AddFile(nodir, "a", 1); }, "Ошибка функции добавления данных в файл",
         "Ошибка открытия файла", "AddFile", "open", "O_CREAT|O_RDWR, S_IRUSR|S_IWUSR|S_IRGRP|S_IWGRP|S_IROTH",
         nodir, ENOENT},
        {"MakeDir", [&](QmFile& q) { q.MakeDir(nodir); }, "Ошибка функции создания директории",
         "Ошибка создания директории", "MakeDir", "mkdir", "S_IRWXU|S_IRWXG|S_IROTH|S_IXOTH", nodir, ENOENT},
        {"RemoveDir", [&](QmFile& q) { q.RemoveDir(full); }, "Ошибка функции удаления директории",
         "Ошибка удаления директории", "RemoveDir", "rmdir", "", full, ENOTEMPTY},
        {"RemoveFile", [&](QmFile& q) { q.RemoveFile(missing); }, "Ошибка функции удаления файла",
         "Ошибка удаления файла", "RemoveFile", "unlink", "", missing, ENOENT},
        {"RenameFile", [&](QmFile& q) { q.RenameFile(missing, dir + "/new"); }, "Ошибка функции переименования файла",
         "Ошибка переименования файла", "RenameFile", "rename", dir + "/new", missing, ENOENT},
        {"OpenDir", [&](QmFile& q) { q.OpenDir(missing); }, "Ошибка функции открытия каталога",
         "Ошибка открытия каталога", "OpenDir", "opendir", "", missing, ENOENT},
        {"ReadDir", [&](QmFile& q) { q.ReadDir(); }, "Ошибка функции чтения имен файлов из открытого каталога",
         "Нет открытого каталога", "ReadDir", "m_dir == NULL", "", "", 0},
        {"CopyLongFile source", [&](QmFile& q) { q.CopyLongFile(missing, dir + "/t"); }, "Ошибка копирования файла",
         "Ошибка выполнения открытия файла", "CopyLongFile", "open", "O_RDONLY", missing, ENOENT},
        {"CopyLongFile target", [&](QmFile& q) { q.CopyLongFile(full + "/x", nodir); }, "Ошибка копирования файла",
         "Ошибка создания файла", "CopyLongFile", "open", write_flags, full + "/x", ENOENT},
        {"MoveLongFile", [&](QmFile& q) { q.MoveLongFile(missing, dir + "/t"); }, "Ошибка копирования файла",
         "Ошибка выполнения открытия файла", "CopyLongFile", "open", "O_RDONLY", missing, ENOENT},
        {"GetEnv", [&](QmFile& q) { std::string v; q.GetEnv("ARKEM_SURELY_UNSET", v); },
         "Ошибка функции получения переменной окружения", "Ошибка получения значения домашнего каталога пользователя",
         "GetEnv", "getenv", "", "ARKEM_SURELY_UNSET", 0},
        {"GetNumProc", [&](QmFile& q) { q.GetNumProc(missing); }, "Ошибка открытия файла для чтения данных",
         "Ошибка выполнения открытия файла", "OpenFileBuf", "open", "O_RDONLY", missing, ENOENT},
        // A file read whole holds no more than QM_WHOLE_FILE_MAX.
        {"ReadFileString too large", [&](QmFile& q) { std::string t; q.ReadFileString(large, t); },
         "Ошибка чтения данных из файла", QM_TOO_LARGE_TEXT, "ReadFile", "size > max", "", large, 0},
        {"ReadFileStringEx too large", [&](QmFile& q) { std::string t; q.ReadFileStringEx(large, 1 << 20, t); },
         "Ошибка чтения данных из файла", QM_TOO_LARGE_TEXT, "ReadFileVectorEx", "size > max", "", large, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh object for each row: the ReadFileBuf, ReadFileBufEx and ReadDir rows depend on
        // nothing being open.
        QmFile q;
        QmErr e = Caught([&] { c.action(q); });
        EXPECT_EQ(e.mess_1, c.mess_1);
        EXPECT_EQ(e.mess_2, c.mess_2);
        EXPECT_EQ(e.func_1, c.func_1);
        EXPECT_EQ(e.func_2, c.func_2);
        EXPECT_EQ(e.opt_param, c.opt_param);
        EXPECT_EQ(e.str_param, c.str_param);
        EXPECT_EQ(e.err_code, c.err_code);
        // strerror gives a text for 0 too, so rows without an errno are compared with an empty
        // description instead.
        EXPECT_EQ(e.err_description, c.err_code ? std::strerror(c.err_code) : "");
    }
    // The only error that names the copy's target.
    QmErr e = Caught([&] { f.CopyLongFile(full + "/x", nodir); });
    // str_param already carries the source path, so the target travels in ext_param.
    EXPECT_EQ(e.ext_param, nodir);
}

TEST(QmFileIo, FileAndFolderTests) {
    std::string dir = MakeTempDir("is");
    QmFile f;
    Put(dir + "/file", "x");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(dir.c_str(), (dir + "/dirlink").c_str()), 0);
    // A symlink may point at a name that does not exist, which gives the dangling case.
    ASSERT_EQ(symlink((dir + "/none").c_str(), (dir + "/dangling").c_str()), 0);
    struct Case {
        const char* path;
        bool is_file;
        bool is_dir;
    };
    // The table below keeps raw pointers from c_str(), so these strings must outlive it and stay
    // unchanged.
    std::string file = dir + "/file", fifo = dir + "/fifo", link = dir + "/dirlink", dangling = dir + "/dangling";
    // IsFile accepts an existing entry that is not a folder, hence true for the FIFO. Links are
    // judged by what they lead to: the link to a folder is a folder, and the dangling one is
    // neither. Null, empty and blank paths answer false without an error.
    const Case cases[] = {
        {nullptr, false, false},      {"", false, false},           {" \t\r\n", false, false},
        {dangling.c_str(), false, false}, {file.c_str(), true, false}, {fifo.c_str(), true, false},
        {dir.c_str(), false, true},   {link.c_str(), false, true},
    };
    for (const Case& c : cases) {
        // The trace needs a printable text, and the first row's path is null.
        SCOPED_TRACE(c.path ? c.path : "(null)");
        EXPECT_EQ(f.IsFile(c.path), c.is_file);
        EXPECT_EQ(f.IsDir(c.path), c.is_dir);
    }
    EXPECT_EQ(f.SizeFile(file), 1);
    // A path that leads nowhere gives size 0 rather than an error, so 0 alone does not prove that
    // an empty file exists.
    EXPECT_EQ(f.SizeFile(dangling), 0);
}

TEST(QmFileIo, FoldersCreatedRemovedListed) {
    std::string dir = MakeTempDir("dirs");
    QmFile f;
    // An existing entry of the name counts as success, whatever it is.
    f.MakeDir(dir);
    Put(dir + "/plain", "x");
    f.MakeDir(dir + "/plain");
    f.MakeDir(dir + "/one");
    struct stat st;
    ASSERT_EQ(stat((dir + "/one").c_str(), &st), 0);
    // 0775 is full access for owner and group, read and search for others; the tests' umask of 002
    // removes nothing from it.
    EXPECT_EQ(st.st_mode & 0777, 0775u);

    // Neither "a" nor "b" exists yet, so both levels are made. The doubled and the trailing slash
    // must not count as extra names.
    f.IfNotExistMakeDirRecursive(dir + "/a//b/");
    EXPECT_TRUE(f.IsDir(dir + "/a/b"));
    // Starts from a partly existing path: "a" and "b" are passed and only "c" and "d" are new.
    f.IfNotExistMakeDirRecursive(dir + "/a/b/c/d");
    EXPECT_TRUE(f.IsDir(dir + "/a/b/c/d"));
    // With no name to create, both calls return without an error.
    f.IfNotExistMakeDirRecursive("");
    f.IfNotExistMakeDirRecursive("/");

    // A relative path would be made wherever the program was started: it is
    // refused, and nothing is made there.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Working inside the temporary folder means that a wrongly created "x" would appear where the
    // last check looks for it.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const QmErr relative = Caught([&] { f.IfNotExistMakeDirRecursive("x/y"); });
    // The working directory belongs to the whole process, so it is restored before the result is
    // checked; later tests would otherwise start in this folder.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(relative.mess_2, QM_RELATIVE_TEXT);
    EXPECT_FALSE(f.IsDir(dir + "/x"));
}

TEST(QmFileIo, RecursiveCreationStopsAtAFileInTheWay) {
    std::string dir = MakeTempDir("dirs2");
    QmFile f;
    f.MakeDir(dir + "/p");
    // Only we may write it: the walk goes through no folder others may write
    // without the sticky bit.
    ASSERT_EQ(chmod((dir + "/p").c_str(), 0755), 0);
    Put(dir + "/p/file", "x");
    QmErr e = Caught([&] { f.IfNotExistMakeDirRecursive(dir + "/p/file/q/r"); });
    EXPECT_EQ(e.func_1, "MakeDir");
    // The error appears one level below the file: creating "q" under a regular file gives ENOTDIR.
    // The walk ends there, so "r" is not named.
    EXPECT_EQ(e.str_param, dir + "/p/file/q");
    EXPECT_EQ(e.err_code, ENOTDIR);
    EXPECT_EQ(Slurp(dir + "/p/file"), "x");
}

TEST(QmFileIo, ListingRemovalRename) {
    std::string dir = MakeTempDir("list");
    QmFile f;
    Put(dir + "/a", "1");
    f.OpenDir(dir);
    // The descriptor under the directory stream must not leak into programs started by exec.
    EXPECT_TRUE(CloseOnExec(dirfd(f.m_dir)));
    std::vector<std::string> names;
    while (const char* n = f.ReadDir()) names.push_back(n);
    // readdir promises no order, so the names are sorted before comparison. The listing does
    // include "." and "..".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>({".", "..", "a"}));
    f.CloseDir();
    EXPECT_EQ(f.m_dir, nullptr);
    // A second close finds m_dir null and must do nothing.
    f.CloseDir();

    Put(dir + "/b", "2");
    f.RenameFile(dir + "/a", dir + "/b");  // replaces, as rename does
    EXPECT_FALSE(f.IsFile(dir + "/a"));
    EXPECT_EQ(Slurp(dir + "/b"), "1");
    f.RemoveFile(dir + "/b");
    EXPECT_FALSE(f.IsFile(dir + "/b"));
    f.MakeDir(dir + "/sub");
    f.RemoveDir(dir + "/sub");
    EXPECT_FALSE(f.IsDir(dir + "/sub"));
}

TEST(QmFileIo, CopiesAndMoves) {
    std::string dir = MakeTempDir("copy");
    QmFile f;
    // A zero byte and a newline in the data catch a copy that treats it as text.
    std::string data("x\0y\nz", 5);
    Put(dir + "/src", data);
    // Whole-file and piecewise forms alike: a copy over a longer old target
    // leaves exactly the source's bytes, a move takes the source away.
    using Op = void (QmFile::*)(const std::string&, const std::string&);
    // Pairs a copy with its matching move. The signature in Op also picks the overload of
    // CopyLongFile that takes two strings, as another one takes a flag and a size.
    struct Form {
        const char* tag;
        Op copy;
        Op move;
    };
    for (const Form& form : {Form{"", &QmFile::CopyFile, &QmFile::MoveFile},
                             Form{"long_", &QmFile::CopyLongFile, &QmFile::MoveLongFile}}) {
        SCOPED_TRACE(form.tag);
        std::string dst = dir + "/" + form.tag + "dst";
        std::string moved = dir + "/" + form.tag + "moved";
        // The old target has 29 bytes against the source's 5, so a copy that did not drop the old
        // contents would leave a visible tail.
        Put(dst, "a much longer old target text");
        (f.*form.copy)(dir + "/src", dst);
        // The copy leaves src in place for the next form; the move then uses dst as its source, so
        // src is not consumed.
        EXPECT_EQ(Slurp(dst), data);
        (f.*form.move)(dst, moved);
        EXPECT_FALSE(f.IsFile(dst));
        EXPECT_EQ(Slurp(moved), data);
    }

    Put(dir + "/empty", "");
    // The last two arguments turn the size check on and give the expected size. 0 is a real
    // expectation here, met by an empty file.
    f.CopyLongFile((dir + "/empty").c_str(), (dir + "/empty_copy").c_str(), true, 0);
    EXPECT_TRUE(f.IsFile(dir + "/empty_copy"));
    EXPECT_EQ(f.SizeFile(dir + "/empty_copy"), 0);

    // A copy whose size is not the expected one is deleted.
    QmErr e = Caught([&] { f.CopyLongFile((dir + "/src").c_str(), (dir + "/checked").c_str(), true, 4); });
    EXPECT_EQ(e.mess_1, "Ошибка копирования файла");
    EXPECT_EQ(e.mess_2, "Ошибка проверки размера сохраненного файла");
    EXPECT_EQ(e.func_2, "Size != test_size");
    // The expected size goes into opt_param as text and the size found into num_param: 4 wanted, 5
    // present.
    EXPECT_EQ(e.opt_param, "4");
    EXPECT_EQ(e.num_param, 5);
    EXPECT_FALSE(f.IsFile(dir + "/checked"));
    // The same target name works after the failed attempt, now with the right size.
    f.CopyLongFile((dir + "/src").c_str(), (dir + "/checked").c_str(), true, 5);
    EXPECT_EQ(Slurp(dir + "/checked"), data);
}

// A copy or move onto the source itself, under any spelling, must fail and
// leave the source whole.
TEST(QmFileIo, CopyOntoItselfIsRefused) {
    std::string dir = MakeTempDir("self");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0775), 0);
    std::string src = dir + "/sub/src";
    const std::string data = "precious bytes";
    // A symlink can be made before its target exists; the hard link below cannot, so it comes
    // after Put.
    ASSERT_EQ(symlink(src.c_str(), (dir + "/symlink").c_str()), 0);
    Put(src, data);
    ASSERT_EQ(link(src.c_str(), (dir + "/hardlink").c_str()), 0);
    // Comparing path strings would catch just the first of these. The others spell the same path
    // differently or reach the file by another name, and the hard link shares only the inode with
    // src.
    const std::string targets[] = {src, dir + "/sub/./src", dir + "//sub/../sub/src", src + "/",
                                   dir + "/symlink", dir + "/hardlink"};
    struct Op {
        const char* name;
        std::function<void(QmFile&, const std::string&, const std::string&)> run;
    };
    // 14 is the length of "precious bytes", so in the checked copy the size test cannot be what
    // causes the refusal.
    const Op ops[] = {
        {"CopyFile", [](QmFile& q, const std::string& s, const std::string& t) { q.CopyFile(s, t); }},
        {"MoveFile", [](QmFile& q, const std::string& s, const std::string& t) { q.MoveFile(s, t); }},
        {"CopyLongFile", [](QmFile& q, const std::string& s, const std::string& t) { q.CopyLongFile(s, t); }},
        {"CopyLongFile check",
         [](QmFile& q, const std::string& s, const std::string& t) { q.CopyLongFile(s.c_str(), t.c_str(), true, 14); }},
        {"MoveLongFile", [](QmFile& q, const std::string& s, const std::string& t) { q.MoveLongFile(s, t); }},
    };
    for (const Op& op : ops) {
        for (const std::string& target : targets) {
            for (bool swap : {false, true}) {
                // The link may stand on either side.
                std::string from = swap ? target : src;
                std::string to = swap ? src : target;
                // The trailing slash is tried only as a target; as a source it would not resolve
                // to a regular file at all.
                if (swap && target == src + "/") continue;
                SCOPED_TRACE(std::string(op.name) + " " + from + " -> " + to);
                QmFile q;
                QmErr e = Caught([&] { op.run(q, from, to); });
                // The reason may differ between spellings, so any non-empty one will do here. What
                // matters is the next check: the source keeps its bytes after every attempt.
                EXPECT_FALSE(e.mess_2.empty());
                EXPECT_EQ(Slurp(src), data);
            }
        }
    }
    QmFile q;
    // The system's rename reports success and does nothing when both names are links to one file.
    // MoveFile therefore has to notice the match itself, or its caller would believe the source
    // name was gone.
    QmErr e = Caught([&] { q.MoveFile(src, dir + "/hardlink"); });
    EXPECT_EQ(e.mess_2, "Исходный и целевой файлы совпадают");
    EXPECT_EQ(e.func_1, "MoveFile");
    EXPECT_EQ(e.str_param, src);
    EXPECT_EQ(e.ext_param, dir + "/hardlink");
}

// Targets and sources of copies may lie in folders others write to. A link
// planted at the target is replaced, never written through; a source link
// is followed only when it and its target are the service's own; a failed
// copy leaves neither the target nor a temporary file.
TEST(QmFileIo, CopiesNeitherWriteThroughNorReadThroughAForeignLink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to nobody";
    std::string dir = MakeTempDir("links");
    QmFile f;
    const std::string victim = dir + "/victim", secret = dir + "/secret", src = dir + "/src";
    Put(victim, "victim stays");
    Put(secret, "root only");
    chmod(secret.c_str(), 0600);
    Put(src, "payload");
    // lchown changes the owner of the link itself, where chown would change the file behind it.
    // The asserts return from this lambda only, so the test goes on after a failure here.
    auto foreign_link = [&](const std::string& to, const std::string& at) {
        ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0);
        ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0);
    };
    using Op = std::function<void(const std::string&, const std::string&)>;
    // The 7 in the checked copy is the length of "payload", so its size test passes and the link
    // rules alone decide the outcome.
    const std::vector<std::pair<const char*, Op>> ops = {
        {"CopyFile", [&](const std::string& a, const std::string& b) { f.CopyFile(a, b); }},
        {"CopyLongFile", [&](const std::string& a, const std::string& b) { f.CopyLongFile(a, b); }},
        {"CopyLongFile check",
         [&](const std::string& a, const std::string& b) { f.CopyLongFile(a.c_str(), b.c_str(), true, 7); }},
        {"MoveLongFile", [&](const std::string& a, const std::string& b) { f.MoveLongFile(a, b); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        const std::string target = dir + "/t_" + name;
        foreign_link(victim, target);
        const std::string from = dir + "/from";
        // Written anew for each operation, because a move takes its source away.
        Put(from, "payload");
        op(from, target);
        EXPECT_EQ(Slurp(victim), "victim stays");
        struct stat st{};
        // lstat is needed here: stat would follow a link left at the target and report a regular
        // file.
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(Slurp(target), "payload");

        const std::string planted = dir + "/planted", out = dir + "/out_" + name;
        foreign_link(secret, planted);
        // The source link belongs to another account, so the copy is refused even though root
        // could read the file behind it.
        QmErr e = Caught([&] { op(planted, out); });
        EXPECT_EQ(e.mess_2, "Файл не является обычным файлом");
        EXPECT_FALSE(f.IsFile(out));
        // A refused move must not delete its source, so the planted link is still there.
        EXPECT_TRUE(fs_is_link(planted));
        // The next round plants a link under the same name, and symlink fails if the name exists.
        unlink(planted.c_str());
    }
    // The service's own link to its own file is followed.
    ASSERT_EQ(symlink(src.c_str(), (dir + "/own").c_str()), 0);
    f.CopyLongFile(dir + "/own", dir + "/own_copy");
    EXPECT_EQ(Slurp(dir + "/own_copy"), "payload");
    // Nothing half-made is left: no temporary names in the folder.
    QmErr e = Caught([&] { f.CopyLongFile(src.c_str(), (dir + "/bad").c_str(), true, 3); });
    // The source has 7 bytes and 3 were expected, so this copy fails on the size of what it saved.
    // That is the point where a temporary file could be left behind.
    EXPECT_EQ(e.mess_2, "Ошибка проверки размера сохраненного файла");
    for (const std::string& n : AllEntries(dir)) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

// Every read and write of QmFile by path opens its last name without
// following a link: another account's link, or root's own in a folder that
// others may write, fails and leaves the file behind it as it was; the
// administrator's link (root's, in a folder only root writes) still leads to
// its file, through the walk.
TEST(QmFileIo, ALinkAtTheLastNameIsNeverOpenedThroughByAccident) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to nobody";
    const std::string dir = MakeTempDir("last_link");
    const std::string shared = dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    // mkdir's mode is reduced by the umask: with 002, 01777 becomes 01775. chmod ignores the umask
    // and gives others the write permission this case needs.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string behind = dir + "/behind";
    QmFile f;
    using Op = std::function<std::string(const std::string&)>;
    // Each operation returns a text to compare: readers return what they read, writers what the
    // file must hold afterwards. OpenFileBuf is closed without a read, so it returns the unchanged
    // contents as a constant.
    const std::vector<std::pair<const char*, Op>> ops = {
        {"ReadFile",
         [&](const std::string& p) {
             size_t n = 0;
             uint8_t* data = f.ReadFile(p.c_str(), n);
             // The bytes are copied out before the buffer is freed.
             std::string text(reinterpret_cast<char*>(data), n);
             QmFile::Free(data);
             return text;
         }},
        {"ReadFileString",
         [&](const std::string& p) {
             std::string text;
             f.ReadFileString(p, text);
             return text;
         }},
        {"OpenFileBuf",
         [&](const std::string& p) {
             f.OpenFileBuf(p);
             f.CloseFileBuf();
             return std::string("before");
         }},
        {"WriteFile",
         [&](const std::string& p) {
             f.WriteFile(p, "after", 5);
             return std::string("after");
         }},
        {"AddStringToFile",
         [&](const std::string& p) {
             f.AddStringToFile(p, "+");
             return std::string("before+");
         }},
    };
    struct Link {
        const char* what;
        std::string folder;
        uid_t owner;
        bool followed;
    };
    // The rows differ in one thing at a time. The first and third share a folder and differ in the
    // link's owner; the second and third share the owner and differ in the folder. Only root's
    // link in the folder closed to others is followed.
    const Link links[] = {
        {"another account's link", dir, 65534, false},
        {"root's link in a sticky folder others write", shared, 0, false},
        {"the administrator's link", dir, 0, true},
    };
    for (const auto& [name, op] : ops) {
        for (const Link& l : links) {
            SCOPED_TRACE(std::string(name) + ": " + l.what);
            // Reset on every round, since the writers change this file when the link is followed.
            Put(behind, "before");
            const std::string at = l.folder + "/link";
            // Removes the link left by an earlier round. On the first round there is none, and the
            // failure does not matter.
            unlink(at.c_str());
            ASSERT_EQ(symlink(behind.c_str(), at.c_str()), 0);
            ASSERT_EQ(lchown(at.c_str(), l.owner, l.owner), 0);
            std::string seen;
            bool threw = false;
            try {
                seen = op(at);
            } catch (const QmErr& e) {
                threw = true;
                // An exception is right only for links that must not be followed; the error text
                // is printed if one comes from the administrator's link.
                EXPECT_FALSE(l.followed) << e.GetString();
                // ELOOP is what open reports when it is told not to follow links and the last name
                // is one.
                EXPECT_EQ(e.err_code, ELOOP) << e.GetString();
            }
            if (l.followed) {
                EXPECT_FALSE(threw);
                // Through a followed link the two writers must have changed the real file to the
                // text they returned; the other operations must have left it alone.
                EXPECT_EQ(Slurp(behind), std::string(name) == "WriteFile" || std::string(name) == "AddStringToFile"
                                             ? seen
                                             : std::string("before"));
                // rfind with position 0 tests for a prefix, so this covers ReadFile and
                // ReadFileString, whose results are what was really read.
                if (std::string(name).rfind("Read", 0) == 0) {
                    EXPECT_EQ(seen, "before");
                }
            } else {
                EXPECT_TRUE(threw);
                EXPECT_EQ(Slurp(behind), "before");
            }
        }
    }
}

TEST(QmFileIo, Environment) {
    QmFile f;
    std::string home;
    f.GetEnv("HOME", home);
    EXPECT_EQ(home, TestHome());
    // A variable that is set but empty is a valid value, unlike an unset one, which is an error.
    // The old "x" must be overwritten.
    setenv("ARKEM_EMPTY_VALUE", "", 1);
    std::string v = "x";
    f.GetEnv("ARKEM_EMPTY_VALUE", v);
    EXPECT_EQ(v, "");
}

TEST(QmFileIo, RenamableNeverReplacesATmpFile) {
    std::string dir = MakeTempDir("ren");
    QmFile f;
    std::string path = dir + "/f";
    Put(path, "data");
    // The probe must leave no trace: the file is still under its own name with its contents, and
    // no ".tmp" stays beside it.
    EXPECT_TRUE(f.IsRenamedFile(path));
    EXPECT_EQ(Slurp(path), "data");
    EXPECT_FALSE(f.IsFile(path + ".tmp"));

    Put(path + ".tmp", "someone else's");
    // A ".tmp" that already exists makes the answer false, and neither file is touched. A plain
    // rename would have replaced it silently.
    EXPECT_FALSE(f.IsRenamedFile(path));
    EXPECT_EQ(Slurp(path), "data");
    EXPECT_EQ(Slurp(path + ".tmp"), "someone else's");

    // A missing file is answered with false, not with an exception.
    EXPECT_FALSE(f.IsRenamedFile(dir + "/missing"));
}

namespace {
// Lengths of the requested pauses in microseconds, in call order since the last clear.
std::vector<uint64_t> g_sleeps;
int g_sleep_fail_at = -1;  // index of the call that fails with EINTR
// Runs inside the fake pause, letting a test change a file while the code under test believes it
// is waiting.
std::function<void()> g_during_sleep;

// Stands in for the real pause: it notes the length and returns at once. Failure follows the
// usleep convention of -1 with errno set.
int RecordingSleep(uint64_t micro) {
    g_sleeps.push_back(micro);
    if (g_during_sleep) g_during_sleep();
    // The call is already recorded, so size minus one is its own index: 0 for the first pause
    // after a clear. The default of -1 matches no call.
    if (static_cast<int>(g_sleeps.size()) - 1 == g_sleep_fail_at) {
        // Set after the hook has run, since file calls made in the hook could change errno.
        errno = EINTR;
        return -1;
    }
    return 0;
}

// Puts the recorder in place for the length of one test and clears its globals first, so no pause,
// failure index or hook carries over from an earlier test.
class QmFileSleep : public ::testing::Test {
protected:
    void SetUp() override {
        g_sleeps.clear();
        g_sleep_fail_at = -1;
        g_during_sleep = nullptr;
        QmSetSleep(RecordingSleep);
    }
    void TearDown() override {
        QmSetSleep(nullptr);
        // A hook may hold references to the locals of the test that has just ended, so it must not
        // survive into another one.
        g_during_sleep = nullptr;
    }
};
}  // namespace

TEST_F(QmFileSleep, PausesThroughTheSeam) {
    QmFile f;
    struct Case {
        uint32_t seconds, millis;
        std::vector<uint64_t> sleeps;
    };
    // A zero part makes no pause at all. Milliseconds are capped at 1000, so 5000 gives a single
    // pause of 1000000 microseconds. With both parts set, the seconds come first: 3 and 250 give
    // 3000000, then 250000.
    const Case cases[] = {
        {0, 0, {}},
        {0, 5000, {1000000}},
        {2, 0, {2000000}},
        {3, 250, {3000000, 250000}},
    };
    for (const Case& c : cases) {
        g_sleeps.clear();
        f.SleepTimeout(c.seconds, c.millis);
        EXPECT_EQ(g_sleeps, c.sleeps) << c.seconds << " " << c.millis;
    }
    // An early end of the seconds' pause is not reported.
    g_sleeps.clear();
    // Index 0 is the seconds' pause. The call must return normally, as an exception would fail the
    // test.
    g_sleep_fail_at = 0;
    f.SleepTimeout(1, 0);
    // A failed millisecond pause is.
    g_sleeps.clear();
    // With 7 and 1500 the seconds are call 0 and the milliseconds call 1, which fails. The error
    // carries the seconds in num_param and the capped 1000, not 1500, in uint32_param.
    g_sleep_fail_at = 1;
    QmErr e = Caught([&] { f.SleepTimeout(7, 1500); });
    EXPECT_EQ(e.mess_1, "Ошибка выполнения задержки на заданное время");
    EXPECT_EQ(e.mess_2, "Ошибка функции ожидания в миллисекундах");
    EXPECT_EQ(e.func_1, "QmFile::SleepTimeout");
    EXPECT_EQ(e.func_2, "usleep(N*1000)");
    EXPECT_EQ(e.num_param, 7);
    EXPECT_EQ(e.uint32_param, 1000u);
    EXPECT_EQ(e.err_code, EINTR);
}

TEST_F(QmFileSleep, FinishedCopyTest) {
    std::string dir = MakeTempDir("copied");
    std::string path = dir + "/growing";
    QmFile f;
    // A file that does not exist counts as finished.
    EXPECT_TRUE(f.IsFileCopiedForEnd(dir + "/missing", 1, 0));
    Put(path, "abc");
    EXPECT_TRUE(f.IsFileCopiedForEnd(path, 1, 0));
    // Appends during the pause through a separate QmFile, so the file grows from 3 to 7 bytes
    // while the test for a finished copy is waiting.
    g_during_sleep = [&] { QmFile().AddStringToFile(path, "more"); };
    EXPECT_FALSE(f.IsFileCopiedForEnd(path, 0, 500));
    // The 500 milliseconds asked for reach the recorder as 500000 microseconds.
    EXPECT_EQ(g_sleeps.back(), 500000u);
}

TEST(QmFileIo, ProcSwitch) {
    std::string dir = MakeTempDir("proc");
    QmFile f;
    // What follows the first character does not alter the answer: "1\n" and "10" both give 1. An
    // empty file and "2" give -1 instead of an error.
    const std::pair<const char*, int> cases[] = {{"1\n", 1}, {"0", 0}, {"", -1}, {"2", -1}, {"10", 1}};
    for (const auto& [text, want] : cases) {
        Put(dir + "/s", text);
        EXPECT_EQ(f.GetNumProc(dir + "/s"), want) << text;
    }
    // Checks a real kernel switch where there is one. Files under /proc usually report size 0, so
    // this also shows that the value is read without relying on the size.
    if (f.IsFile("/proc/sys/net/ipv4/ip_forward")) {
        int v = f.GetNumProc("/proc/sys/net/ipv4/ip_forward");
        EXPECT_TRUE(v == 0 || v == 1);
    }
}

TEST(QmFileIo, ByteCopy) {
    // Copy moves exactly three bytes and adds no terminator; the zero already in the fourth place
    // ends the string for the comparison.
    char dst[4] = {0, 0, 0, 0};
    QmFile::Copy(dst, "abc", 3);
    EXPECT_STREQ(dst, "abc");
}
