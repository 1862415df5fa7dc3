// Where a dragged table row lands in a list ordered by drag and drop: the
// row under the pointer, when the list lets the dragged row go there, marked
// for a drop before or after it by the pointer's half of the row. Each list
// keeps its own rule of which moves are allowed and its own way of starting
// a drag.
//
// bodyID: the table body's id; idAttribute: the row attribute holding the
// record's id; draggedID(): the id being dragged, '' when none;
// accepts(draggedID, targetID): whether the dragged row may land there.
export function createRowDrop({ bodyID, idAttribute, draggedID, accepts }) {
  const rowSelector = `#${bodyID} tr[${idAttribute}]`;

  function clearMarks(except) {
    document.querySelectorAll(`#${bodyID} tr.drop-before, #${bodyID} tr.drop-after`).forEach((row) => {
      if (row !== except) row.classList.remove('drop-before', 'drop-after');
    });
  }

  function targetRow(event) {
    const dragged = draggedID();
    if (!dragged) return null;
    const target = event.target;
    const row = target && target.closest ? target.closest(rowSelector) : null;
    if (!row || row.getAttribute(idAttribute) === dragged) return null;
    return accepts(dragged, row.getAttribute(idAttribute)) ? row : null;
  }

  function dropsAfter(row, event) {
    const rect = row.getBoundingClientRect();
    return event.clientY > rect.top + rect.height / 2;
  }

  function onDragOver(event) {
    if (!draggedID()) return;
    const row = targetRow(event);
    clearMarks(row);
    if (!row) {
      if (event.dataTransfer) event.dataTransfer.dropEffect = 'none';
      return;
    }
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
    const after = dropsAfter(row, event);
    row.classList.toggle('drop-before', !after);
    row.classList.toggle('drop-after', after);
  }

  // The place a drop asks for, { targetID, after }, or null when the row
  // under the pointer takes no drop; an accepted drop is claimed from the
  // browser here.
  function dropPlace(event) {
    const row = targetRow(event);
    if (!row) return null;
    event.preventDefault();
    return { targetID: row.getAttribute(idAttribute), after: dropsAfter(row, event) };
  }

  return { clearMarks, onDragOver, dropPlace };
}
