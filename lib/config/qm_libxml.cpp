#include "qm_keys.h"
#include "qm_libxml.h"

#include <libxml/globals.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xmlversion.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "qm_fd.h"

namespace {

// The interface the program is built against: 2.9.4.
constexpr int kLibxmlVersion = 20904;

// Parser errors are reported to the caller as QmErr; libxml2 itself stays silent
// (a daemon has no terminal, and the messages would only clutter the logs).
void silent_generic(void*, const char*, ...) {}
void silent_structured(void*, xmlErrorPtr) {}

std::once_flag g_init_once;
std::atomic<bool> g_cleaned{false};

// Options 0 of every caller keep their meaning; only the library's own
// printing of parse errors is switched off.
constexpr int kQuiet = XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Copies a library string and frees it, also when the copy fails.
std::string TakeText(xmlChar* text) {
    std::unique_ptr<xmlChar, void (*)(xmlChar*)> owned(text, QmLibxml::Free);
    return QmXmlName(text);
}

QmErr MakeErr(const char* mess_1, const char* mess_2, const char* func_1, const char* func_2) {
    QmErr err;
    err.mess_1 = mess_1;
    err.mess_2 = mess_2;
    err.func_1 = func_1;
    err.func_2 = func_2;
    return err;
}

// An output callback of libxml2 that appends to the std::string ctx.
int AppendTo(void* ctx, const char* buffer, int len) {
    static_cast<std::string*>(ctx)->append(buffer, static_cast<size_t>(len));
    return len;
}

// The first element named `name` among `node` and its following siblings.
xmlNodePtr ElementFrom(xmlNodePtr node, const xmlChar* name) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, name)) return node;
    }
    return nullptr;
}

}  // namespace

void init_libxml() {
    std::call_once(g_init_once, [] {
        xmlInitParser();
        // The handlers are per thread in libxml2: set them for this thread and
        // as the default of every thread created later.
        xmlSetGenericErrorFunc(nullptr, silent_generic);
        xmlThrDefSetGenericErrorFunc(nullptr, silent_generic);
        xmlSetStructuredErrorFunc(nullptr, silent_structured);
        xmlThrDefSetStructuredErrorFunc(nullptr, silent_structured);
    });
}

void cleanup_libxml() {
    if (!g_cleaned.exchange(true)) xmlCleanupParser();
}

// ---- constructors ---------------------------------------------------------

QmLibxml::QmLibxml() {
    init_libxml();
    xmlCheckVersion(kLibxmlVersion);
    m_doc = xmlNewDoc(BAD_CAST "1.0");
    if (m_doc == nullptr) {
        throw MakeErr("Ошибка конструктора класса XML документа", "Не удалось создать XML документ", "QmLibxml",
                      "xmlNewDoc");
    }
}

QmLibxml::QmLibxml(const char* path) {
    init_libxml();
    xmlCheckVersion(kLibxmlVersion);
    QmErr err = MakeErr("Ошибка конструктора класса с чтением XML документа из файла",
                        "Не удалось прочесть XML документ из файла", "QmLibxml", "xmlReadMemory");
    err.opt_param = path ? path : "";
    if (path == nullptr) throw err;
    // Read as every file of a configured path is read (through the walk,
    // no link at the file but one of our own, a cap on its size); the
    // parser gets the bytes, never the path.
    std::string text;
    qm_read_whole(err, path, QM_XML_FILE_MAX, text, "Не удалось прочесть XML документ из файла");
    m_doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kQuiet);
    if (m_doc == nullptr) throw err;
}

QmLibxml::QmLibxml(const xmlChar* text, int options) {
    init_libxml();
    xmlCheckVersion(kLibxmlVersion);
    m_doc = text ? xmlReadDoc(text, nullptr, nullptr, options | kQuiet) : nullptr;
    if (m_doc == nullptr) {
        throw MakeErr("Ошибка конструктора класса с чтением XML документа из строки",
                      "Не удалось прочесть XML документ из строки", "QmLibxml", "xmlReadDoc");
    }
}

QmLibxml::~QmLibxml() {
    // The document only: never xmlCleanupParser here, other threads may parse.
    if (m_doc) xmlFreeDoc(m_doc);
}

// ---- building -------------------------------------------------------------

void QmLibxml::AddDocComment(const xmlChar* text) {
    xmlNodePtr node = xmlNewDocComment(m_doc, text);
    if (node == nullptr) {
        QmErr err = MakeErr("Ошибка добавления комментария в заголовок XML документа", "Не удалось создать комментарий",
                            "AddDocComment", "xmlNewDocComment");
        err.opt_param = QmXmlName(text);
        throw err;
    }
    xmlDocSetRootElement(m_doc, node);
}

xmlNodePtr QmLibxml::AddDocRoot(const xmlChar* name) {
    xmlNodePtr node = xmlNewNode(nullptr, name);
    if (node == nullptr) {
        QmErr err = MakeErr("Ошибка добавления корневого раздела в XML документ", "Не удалось создать корневой раздел",
                            "AddDocRoot", "xmlNewNode");
        err.opt_param = QmXmlName(name);
        throw err;
    }
    xmlDocSetRootElement(m_doc, node);
    return node;
}

xmlNodePtr QmLibxml::AddChildToNode(xmlNodePtr parent, const xmlChar* name) {
    xmlNodePtr node = xmlNewChild(parent, nullptr, name, nullptr);
    if (node == nullptr) {
        QmErr err = MakeErr("Ошибка добавления нового раздела в уже существующий", "Не удалось добавить новый раздел",
                            "AddChildToNode", "xmlNewChild");
        err.opt_param = QmXmlName(name);
        throw err;
    }
    return node;
}

void QmLibxml::SetTextProp(xmlNodePtr node, const xmlChar* name, const xmlChar* value) {
    if (xmlNewProp(node, name, value) == nullptr) {
        QmErr err = MakeErr("Ошибка установки свойства в раздела в XML документа", "Не удалось создать свойство",
                            "SetTextProp", "xmlNewProp");
        err.opt_param = QmXmlName(name);
        err.str_param = QmXmlName(value);
        throw err;
    }
}

void QmLibxml::SetNumberProp(xmlNodePtr node, const xmlChar* name, int32_t value) {
    SetNumberPropPrintf(node, name, "%d", &value, false);
}

void QmLibxml::SetNumber64Prop(xmlNodePtr node, const xmlChar* name, uint64_t value) {
    SetNumberPropPrintf(node, name, "%lu", &value, true);
}

void QmLibxml::SetNumberPropPrintf(xmlNodePtr node, const xmlChar* name, const char* format, const void* value,
                                   bool is_64) {
    xmlChar buf[64] = {0};
    int rc = is_64 ? xmlStrPrintf(buf, sizeof(buf), format, *static_cast<const uint64_t*>(value))
                   : xmlStrPrintf(buf, sizeof(buf), format, *static_cast<const int32_t*>(value));
    if (rc == -1) {
        QmErr err = MakeErr("Ошибка установки свойства в раздела в XML документа", "Не удалось преобразовать число в строку",
                            "SetNumberPropPrintf", "xmlStrPrintf");
        err.opt_param = QmXmlName(name);
        err.str_param = format ? format : "";
        throw err;
    }
    if (xmlNewProp(node, name, buf) == nullptr) {
        QmErr err = MakeErr("Ошибка установки свойства в раздела в XML документа", "Не удалось создать свойство",
                            "SetNumberPropPrintf", "xmlNewProp");
        err.opt_param = QmXmlName(name);
        err.str_param = QmXmlName(buf);
        throw err;
    }
}

void QmLibxml::SetContentToNode(xmlNodePtr node, const xmlChar* text) { xmlNodeSetContent(node, text); }

void QmLibxml::SetLenContentToNode(xmlNodePtr node, const xmlChar* text, int len) {
    xmlNodeSetContentLen(node, text, len);
}

void QmLibxml::SetStringContentToNode(xmlNodePtr node, const std::string& text) {
    xmlNodeSetContent(node, BAD_CAST text.c_str());
}

// ---- saving ---------------------------------------------------------------

void QmLibxml::SaveFile(const char* path, unsigned mode) {
    QmErr err = MakeErr("Ошибка сохранения XML документа в файл", "Не удалось создать файл", "SaveFile",
                        "xmlSaveFormatFileEnc");
    err.opt_param = path ? path : "";
    if (path == nullptr || *path == '\0') throw err;

    // The same output as xmlSaveFormatFileEnc(path, doc, "UTF-8", 1), made
    // in memory: the file is written by the folder's descriptor alone.
    std::string text;
    xmlCharEncodingHandlerPtr encoder = xmlFindCharEncodingHandler("UTF-8");
    xmlOutputBufferPtr out = xmlOutputBufferCreateIO(AppendTo, nullptr, &text, encoder);
    if (out == nullptr || xmlSaveFormatFileTo(out, m_doc, "UTF-8", 1) == -1) throw err;  // closes `out`

    // Its folder reached by the walk; a fresh temporary file beside the
    // target, on the disk before it replaces the file in one step, so a
    // crash or a full disk leaves the old file whole.
    QmDirFd dir;
    std::string name;
    QmWalkFail fail;
    if (const int e = dir.TryOpenParent(path, name, &fail); e != 0) {
        if (fail.Refused()) qm_fail_walk(err, e, fail, "Не удалось создать файл");
        err.SetErrno(e);
        throw err;
    }
    qm_write_into(err, dir, name, text.data(), text.size(), static_cast<mode_t>(mode), true, true);
}

void QmLibxml::SaveString(std::string& text) {
    xmlBufferPtr buf = xmlBufferCreate();
    if (buf == nullptr) {
        throw MakeErr("Ошибка сохранения XML документа в строку", "Не удалось создать буфер", "SaveString",
                      "xmlBufferCreate");
    }
    xmlSaveCtxtPtr ctxt = xmlSaveToBuffer(buf, "UTF-8", XML_SAVE_FORMAT | XML_SAVE_NO_EMPTY);
    if (ctxt == nullptr) {
        xmlBufferFree(buf);
        throw MakeErr("Ошибка сохранения XML документа в строку", "Не удалось сохранить данные в буфер", "SaveString",
                      "xmlSaveToBuffer");
    }
    xmlSaveDoc(ctxt, m_doc);
    xmlSaveFlush(ctxt);
    xmlSaveClose(ctxt);
    const xmlChar* content = xmlBufferContent(buf);
    text = content ? std::string(reinterpret_cast<const char*>(content)) : std::string();
    xmlBufferFree(buf);
}

// ---- reading --------------------------------------------------------------

xmlNodePtr QmLibxml::GetRoot() {
    for (xmlNodePtr node = m_doc->children; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) return node;
    }
    throw MakeErr("Ошибка получения корневого раздела", "Не удалось найти корневой раздел", "GetRoot", "");
}

const xmlChar* QmLibxml::GetName(xmlNodePtr node) { return node ? node->name : nullptr; }

const xmlChar* QmLibxml::GetVersion() { return m_doc->version; }

const xmlChar* QmLibxml::GetEncoding() { return m_doc->encoding; }

const xmlChar* QmLibxml::GetComment() {
    for (xmlNodePtr node = m_doc->children; node; node = node->next) {
        if (node->type == XML_COMMENT_NODE) return node->content;
    }
    return nullptr;
}

xmlNodePtr QmLibxml::GetFirstChildrenIfNoRetNull(xmlNodePtr node, const xmlChar* name) {
    return node != nullptr ? ElementFrom(node->children, name) : nullptr;
}

xmlNodePtr QmLibxml::GetFirstChildren(xmlNodePtr node, const xmlChar* name) {
    xmlNodePtr child = GetFirstChildrenIfNoRetNull(node, name);
    if (child == nullptr) {
        QmErr err = MakeErr("Ошибка получения первого подчиненного раздела", "Не удалось найти подчиненный раздел",
                            "GetFirstChildren", "");
        err.opt_param = QmXmlName(name);
        throw err;
    }
    return child;
}

xmlNodePtr QmLibxml::GetNextNode(xmlNodePtr node, const xmlChar* name) {
    return node != nullptr ? ElementFrom(node->next, name) : nullptr;
}

bool QmLibxml::IsChildren(xmlNodePtr node, const xmlChar* name) {
    return GetFirstChildrenIfNoRetNull(node, name) != nullptr;
}

bool QmLibxml::IsProp(xmlNodePtr node, const xmlChar* name) {
    if (node == nullptr) return false;
    xmlChar* value = xmlGetProp(node, name);
    if (value == nullptr) return false;
    xmlFree(value);
    return true;
}

xmlChar* QmLibxml::GetTextProp(xmlNodePtr node, const xmlChar* name) {
    xmlChar* value = node ? xmlGetProp(node, name) : nullptr;
    if (value == nullptr) {
        QmErr err = MakeErr("Ошибка получения свойства раздела", "Не удалось получить значение свойства", "GetTextProp",
                            "xmlGetProp");
        err.opt_param = QmXmlName(name);
        throw err;
    }
    return value;
}

std::string QmLibxml::GetStringProp(xmlNodePtr node, const xmlChar* name) {
    return QmLadder("QmLibxml::GetStringProp", [&] {
        return TakeText(GetTextProp(node, name));
    });
}

int32_t QmLibxml::GetNumberProp(xmlNodePtr node, const xmlChar* name) {
    int32_t value = 0;
    GetNumberPropExt(node, name, &value, false);
    return value;
}

uint64_t QmLibxml::GetNumber64Prop(xmlNodePtr node, const xmlChar* name) {
    uint64_t value = 0;
    GetNumberPropExt(node, name, &value, true);
    return value;
}

// The standard stoi/stoul rules, base 10: leading white space skipped, a sign
// accepted, the number ends at the first non-digit and the rest is ignored.
// No digit, or a value outside the type, fails. An unsigned text with a
// leading "-" fails as well: stoul would hand back the value negated modulo
// 2^64, a huge number that no writer ever meant.
void QmLibxml::GetNumberPropExt(xmlNodePtr node, const xmlChar* name, void* value, bool is_64) {
    xmlChar* prop = node ? xmlGetProp(node, name) : nullptr;
    if (prop == nullptr) {
        QmErr err = MakeErr("Ошибка получения свойства раздела", "Не удалось получить значение свойства",
                            "GetNumberPropExt", "xmlGetProp");
        err.opt_param = QmXmlName(name);
        throw err;
    }
    std::string text = TakeText(prop);

    bool ok = true;
    int32_t v32 = 0;
    uint64_t v64 = 0;
    try {
        if (is_64) {
            size_t i = 0;
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            if (i < text.size() && text[i] == '-') {
                ok = false;
            } else {
                v64 = std::stoul(text, nullptr, 10);
            }
        } else {
            v32 = std::stoi(text, nullptr, 10);
        }
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        QmErr err = MakeErr("Ошибка получения свойства раздела", "Свойства не содержит числовое значение",
                            "GetNumberPropExt", is_64 ? "stolu" : "stoi");
        err.opt_param = QmXmlName(name);
        err.str_param = text;
        throw err;
    }
    if (is_64) {
        *static_cast<uint64_t*>(value) = v64;
    } else {
        *static_cast<int32_t*>(value) = v32;
    }
}

xmlChar* QmLibxml::GetContentFromNode(xmlNodePtr node) { return xmlNodeGetContent(node); }

std::string QmLibxml::GetStringContentFromNode(xmlNodePtr node) {
    return QmLadder("QmLibxml::GetStringContentFromNode", [&] {
        return TakeText(GetContentFromNode(node));
    });
}

void QmLibxml::Free(xmlChar* text) {
    if (text) xmlFree(text);
}
