#pragma once
// QmLib: one shared library loaded by path, its entry points looked up by
// name, unloaded with the object (or before, on request). What a holder of a
// provider needs of the loader, without the file API around it.

class QmLib {
public:
    QmLib() = default;
    ~QmLib() { Unload(); }
    QmLib(const QmLib&) = delete;
    QmLib& operator=(const QmLib&) = delete;

    // Loads path in place of whatever was loaded; a failure is a QmErr with
    // the loader's own text.
    void Load(const char* path);
    // An entry point that must be there: a missing one is a QmErr.
    void* Func(const char* name);
    // An entry point that may be missing: nullptr then.
    void* Find(const char* name);
    void Unload();
    bool IsLoaded() const { return m_handle != nullptr; }

private:
    void* m_handle = nullptr;
};
