#pragma once
// QmLibxml: the owner of one XML document. Every XML text of the system is
// built, saved, read and queried through it; every failure of the library
// becomes a QmErr with the wrapper's fixed words.
//
// libxml2 keeps process-wide state. init_libxml() prepares it once (the
// constructors call it too, so a program that forgets is still safe), and
// cleanup_libxml() releases it once at program end, after the last document
// is gone. The destructor frees its document only: other threads may be
// parsing with documents of their own.

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <string>

#include "qm_err.h"

// Prepares libxml2 once per program (thread-safe; the first call does the work)
// and silences its own error printing: failures reach the caller as QmErr.
void init_libxml();
// Releases libxml2's global state; only the first call does anything. Call it
// at program end, when no thread uses XML any more.
void cleanup_libxml();

// The most a file read into a document may hold: a configuration or profile
// file is a few KiB.
inline constexpr size_t QM_XML_FILE_MAX = 16 * 1024 * 1024;

class QmLibxml {
public:
    QmLibxml();
    // Reads the file path, reached by the walk and opened as a source (a
    // regular file, a link only of this account's own), at most
    // QM_XML_FILE_MAX bytes; a refusal, a failed read or a document that
    // cannot be parsed throws.
    explicit QmLibxml(const char* path);
    explicit QmLibxml(const std::string& path) : QmLibxml(path.c_str()) {}
    QmLibxml(const xmlChar* text, int options);
    ~QmLibxml();
    QmLibxml(const QmLibxml&) = delete;
    QmLibxml& operator=(const QmLibxml&) = delete;

    // ---- building ----------------------------------------------------------
    // The comment must come before the root: both are installed as the
    // document's root, and a comment installed after would replace the root.
    void AddDocComment(const xmlChar* text);
    xmlNodePtr AddDocRoot(const xmlChar* name);
    xmlNodePtr AddChildToNode(xmlNodePtr parent, const xmlChar* name);
    // The attribute operations always add a new attribute, never replace one.
    void SetTextProp(xmlNodePtr node, const xmlChar* name, const xmlChar* value);
    void SetNumberProp(xmlNodePtr node, const xmlChar* name, int32_t value);
    void SetNumber64Prop(xmlNodePtr node, const xmlChar* name, uint64_t value);
    // value points to an uint64_t when is_64 is set, else to a 32-bit number.
    void SetNumberPropPrintf(xmlNodePtr node, const xmlChar* name, const char* format, const void* value,
                             bool is_64);
    void SetContentToNode(xmlNodePtr node, const xmlChar* text);
    void SetLenContentToNode(xmlNodePtr node, const xmlChar* text, int len);
    void SetStringContentToNode(xmlNodePtr node, const std::string& text);

    // ---- saving ------------------------------------------------------------
    // UTF-8 with declaration and indentation. The text goes to a temporary
    // file in the same folder, reached by the walk, that is renamed over the
    // target when complete and on the disk (qm_write_into), so a failed save
    // never leaves a half-written file behind. The file is replaced by a new
    // one of the given mode (less the umask).
    void SaveFile(const char* path, unsigned mode = 0664);
    void SaveFile(const std::string& path, unsigned mode = 0664) { SaveFile(path.c_str(), mode); }
    // Indented, empty elements as start and end tag.
    void SaveString(std::string& text);

    // ---- reading -----------------------------------------------------------
    xmlNodePtr GetRoot();
    const xmlChar* GetName(xmlNodePtr node);
    const xmlChar* GetVersion();
    const xmlChar* GetEncoding();
    const xmlChar* GetComment();
    xmlNodePtr GetFirstChildrenIfNoRetNull(xmlNodePtr node, const xmlChar* name);
    xmlNodePtr GetFirstChildren(xmlNodePtr node, const xmlChar* name);
    xmlNodePtr GetNextNode(xmlNodePtr node, const xmlChar* name);
    bool IsChildren(xmlNodePtr node, const xmlChar* name);
    bool IsProp(xmlNodePtr node, const xmlChar* name);
    // A new library string; release it with Free.
    xmlChar* GetTextProp(xmlNodePtr node, const xmlChar* name);
    std::string GetStringProp(xmlNodePtr node, const xmlChar* name);
    int32_t GetNumberProp(xmlNodePtr node, const xmlChar* name);
    uint64_t GetNumber64Prop(xmlNodePtr node, const xmlChar* name);
    // Stores 8 bytes (uint64_t) when is_64 is set, else 4 (int32_t).
    void GetNumberPropExt(xmlNodePtr node, const xmlChar* name, void* value, bool is_64);
    xmlChar* GetContentFromNode(xmlNodePtr node);
    std::string GetStringContentFromNode(xmlNodePtr node);
    static void Free(xmlChar* text);

    // ---- the same with plain C texts for names and values ------------------
    void AddDocComment(const char* text) { AddDocComment(BAD_CAST text); }
    xmlNodePtr AddDocRoot(const char* name) { return AddDocRoot(BAD_CAST name); }
    xmlNodePtr AddChildToNode(xmlNodePtr parent, const char* name) { return AddChildToNode(parent, BAD_CAST name); }
    void SetTextProp(xmlNodePtr node, const char* name, const char* value) {
        SetTextProp(node, BAD_CAST name, BAD_CAST value);
    }
    void SetTextProp(xmlNodePtr node, const char* name, const std::string& value) {
        SetTextProp(node, BAD_CAST name, BAD_CAST value.c_str());
    }
    void SetNumberProp(xmlNodePtr node, const char* name, int32_t value) { SetNumberProp(node, BAD_CAST name, value); }
    void SetNumber64Prop(xmlNodePtr node, const char* name, uint64_t value) {
        SetNumber64Prop(node, BAD_CAST name, value);
    }
    xmlNodePtr GetFirstChildrenIfNoRetNull(xmlNodePtr node, const char* name) {
        return GetFirstChildrenIfNoRetNull(node, BAD_CAST name);
    }
    xmlNodePtr GetFirstChildren(xmlNodePtr node, const char* name) { return GetFirstChildren(node, BAD_CAST name); }
    xmlNodePtr GetNextNode(xmlNodePtr node, const char* name) { return GetNextNode(node, BAD_CAST name); }
    bool IsChildren(xmlNodePtr node, const char* name) { return IsChildren(node, BAD_CAST name); }
    bool IsProp(xmlNodePtr node, const char* name) { return IsProp(node, BAD_CAST name); }
    xmlChar* GetTextProp(xmlNodePtr node, const char* name) { return GetTextProp(node, BAD_CAST name); }
    std::string GetStringProp(xmlNodePtr node, const char* name) { return GetStringProp(node, BAD_CAST name); }
    int32_t GetNumberProp(xmlNodePtr node, const char* name) { return GetNumberProp(node, BAD_CAST name); }
    uint64_t GetNumber64Prop(xmlNodePtr node, const char* name) { return GetNumber64Prop(node, BAD_CAST name); }

private:
    xmlDocPtr m_doc = nullptr;
};

// A library text (a node's name, a value) as a std::string; empty for null.
inline std::string QmXmlName(const xmlChar* text) {
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}
