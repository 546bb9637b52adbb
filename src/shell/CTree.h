#pragma once
// The tree view of the access-control items: one row per node of the
// database's tree, with the nine-image strip, and the item commands acting
// on the selected node (insert, edit settings, delete). The widget items
// hold copies of the texts; a node pointer is used only after it was found
// again in the live tree, so a reload between two clicks costs nothing.
// GUI (engine) thread only.
#include <QTreeWidget>

#include <functional>

namespace vs {

class AccessDatabase;
class COstrelDoc;
struct CTreeNode;

class CTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit CTree(COstrelDoc& doc, QWidget* parent = nullptr);

    // Rebuilds the rows from the database, keeping expansion and selection.
    void Refill();
    CTreeNode* SelectedNode() const;
    void SelectNode(CTreeNode* node);
    void ExpandNode(CTreeNode* node);
    QTreeWidgetItem* ItemOf(const CTreeNode* node) const;
    // node when it is still in the database's tree, else null.
    CTreeNode* Live(const CTreeNode* node) const;

    // Set while a question runs inside a database call on this thread: the
    // lock is ours then, and taking it again would never return.
    void SetLockHeld(bool held) { m_lockHeld = held; }

    // The commands (also used by the list with its own target).
    void InsertItem(bool user, CTreeNode* target);
    void EditSettings(CTreeNode* node);
    void DeleteSelected();

signals:
    // Something was edited: update all views (the document is modified).
    void edited();
    // Selection or focus moved: update the list and the command states.
    void selectionMoved();
    void contextMenuAt(const QPoint& globalPos);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void AddRows(QTreeWidgetItem* parent, CTreeNode* node);
    CTreeNode* NodeOfRow(const QTreeWidgetItem* row) const;
    void OnSelectionChanged();

    COstrelDoc& m_doc;
    AccessDatabase& m_db;
    bool m_filling = false;
    bool m_lockHeld = false;
};

} // namespace vs
