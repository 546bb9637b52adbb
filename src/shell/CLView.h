#pragma once
// The list view beside the tree: the children of the tree's selected node
// (or that user alone), in four columns. Double click descends, Backspace
// goes up, and the item commands act on the selected row.
// GUI (engine) thread only.
#include <QTreeWidget>

namespace vs {

class AccessDatabase;
class CTree;
struct CTreeNode;

class CLView : public QTreeWidget {
    Q_OBJECT
public:
    CLView(AccessDatabase& db, CTree& tree, QWidget* parent = nullptr);

    // The rows for the tree's selected node (nothing while the tree has no rows).
    void Refill();
    CTreeNode* SelectedRowNode() const;
    CTreeNode* RowNode(int row) const;

    void InsertItem(bool user);
    void EditSettings();
    void GoUp();

signals:
    void selectionMoved();
    // The tree's selection changed through the list: update all views.
    void descended();
    void contextMenuAt(const QPoint& globalPos);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void OnDoubleClick(QTreeWidgetItem* row);

    AccessDatabase& m_db;
    CTree& m_tree;
    bool m_filling = false;
};

} // namespace vs
