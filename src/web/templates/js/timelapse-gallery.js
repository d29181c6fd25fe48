// The snapshot gallery of one timelapse. It reads the picture manifest from the JSON API and shows
// it as nested panels (year, month, day, camera), newest first; a camera panel loads its pictures
// when it is opened the first time. Deletion posts a scope and reloads the manifest. Every value
// from the server reaches the page as text or as an attribute, never as markup.
(() => {
  const root = document.getElementById('gallery');
  if (!root) return;
  const timelapseId = root.dataset.timelapseId || '';
  const monthNames = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
    'October', 'November', 'December'];
  const selected = new Map(); // "folder/run" -> {folderName, runTimestamp}
  let manifest = null;

  const api = (action, params = {}) =>
    `/api/v1/?${action}&${new URLSearchParams({ name: timelapseId, ...params }).toString()}`;
  const imageUrl = (folder, resolution, run) =>
    api('timelapseSnapshotImage', { folder, resolution, run });
  const byId = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function pad(n) { return String(n).padStart(2, '0'); }
  // "2024_03_09_07_05_00" -> "07:05:00"
  function runTime(run) { return run.slice(11).replaceAll('_', ':'); }
  function plural(n, word) { return `${n} ${word}${n === 1 ? '' : 's'}`; }

  function showError(text) {
    const box = byId('gallery-error');
    box.textContent = text;
    box.classList.toggle('d-none', !text);
  }

  const countCamera = (camera) => camera.snapshots.length;
  const countDay = (day) => day.cameras.reduce((n, c) => n + countCamera(c), 0);
  const countMonth = (month) => month.days.reduce((n, d) => n + countDay(d), 0);
  const countYear = (year) => year.months.reduce((n, m) => n + countMonth(m), 0);

  function updateSelection() {
    const n = selected.size;
    byId('selection-count').textContent = n ? `${plural(n, 'picture')} selected` : 'No picture selected';
    byId('delete-selected').disabled = n === 0;
  }

  async function deleteScope(body, question) {
    if (!window.confirm(question)) return;
    showError('');
    let answer;
    try {
      const res = await fetch(api('timelapseSnapshotDelete'), {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      answer = await res.json().catch(() => ({}));
      if (!res.ok) {
        showError(`Delete failed: ${answer.error || res.status}`);
        return;
      }
    } catch (err) {
      showError(`Delete failed: ${err.message}`);
      return;
    }
    selected.clear();
    await loadManifest();
  }

  // The buttons of a unit: export and archive (not offered yet) and delete.
  function unitButtons(scope, question) {
    const group = el('span', 'd-inline-flex gap-1 ms-2 unit-actions');
    const exportButton = el('button', 'btn btn-sm btn-outline-secondary unit-export');
    exportButton.type = 'button';
    exportButton.disabled = true;
    exportButton.title = 'Export to video';
    exportButton.append(el('i', 'bi bi-film'));
    const archiveButton = el('button', 'btn btn-sm btn-outline-secondary unit-archive');
    archiveButton.type = 'button';
    archiveButton.disabled = true;
    archiveButton.title = 'Archive to zip';
    archiveButton.append(el('i', 'bi bi-file-zip'));
    const deleteButton = el('button', 'btn btn-sm btn-outline-danger unit-delete');
    deleteButton.type = 'button';
    deleteButton.title = 'Delete';
    deleteButton.append(el('i', 'bi bi-trash'));
    deleteButton.addEventListener('click', (event) => {
      event.preventDefault();
      event.stopPropagation();
      deleteScope(scope, question);
    });
    group.append(exportButton, archiveButton, deleteButton);
    return group;
  }

  // A collapsible panel with a title, a picture count and the unit's buttons.
  function panel(kind, key, title, count, scope, question, open) {
    const details = el('details', `gallery-${kind} mb-2 border rounded`);
    details.dataset.key = key;
    details.open = open;
    const summary = el('summary', 'd-flex align-items-center gap-2 px-2 py-1');
    summary.append(el('span', 'fw-semibold me-auto unit-title', title));
    summary.append(el('span', 'badge text-bg-secondary unit-count', plural(count, 'picture')));
    summary.append(unitButtons(scope, question));
    details.append(summary);
    const body = el('div', 'ps-3 pe-2 pb-2 pt-1 unit-body');
    details.append(body);
    return [details, body];
  }

  function openPreview(folder, day, list, index) {
    const entry = list[index];
    const resolution = entry.resolutions.includes('hi') ? 'hi' : 'low';
    byId('snapshot-dialog-image').src = imageUrl(folder, resolution, entry.runTimestamp);
    byId('snapshot-dialog-caption').textContent =
      `${folder} · ${day} · ${runTime(entry.runTimestamp)} · ${index + 1} / ${list.length}`;
    if (window.bootstrap) window.bootstrap.Modal.getOrCreateInstance(byId('snapshot-dialog')).show();
  }

  function fillCamera(body, camera, day) {
    const grid = el('div', 'row row-cols-2 row-cols-md-4 row-cols-lg-6 g-2 snapshot-grid');
    camera.snapshots.forEach((entry, index) => {
      const key = `${camera.folderName}/${entry.runTimestamp}`;
      const col = el('div', 'col');
      const card = el('div', 'card h-100 snapshot-card');
      card.dataset.folder = camera.folderName;
      card.dataset.run = entry.runTimestamp;
      const img = el('img', 'card-img-top snapshot-preview');
      img.loading = 'lazy';
      img.alt = `${camera.folderName} ${runTime(entry.runTimestamp)}`;
      img.src = imageUrl(camera.folderName, entry.previewResolution, entry.runTimestamp);
      img.addEventListener('click', () => openPreview(camera.folderName, day, camera.snapshots, index));
      const footer = el('div', 'card-body p-1 d-flex align-items-center gap-1 small');
      const box = el('input', 'form-check-input snapshot-select');
      box.type = 'checkbox';
      box.setAttribute('aria-label', `Select ${runTime(entry.runTimestamp)}`);
      box.checked = selected.has(key);
      box.addEventListener('change', () => {
        if (box.checked) selected.set(key, { folderName: camera.folderName, runTimestamp: entry.runTimestamp });
        else selected.delete(key);
        updateSelection();
      });
      footer.append(box, el('span', 'snapshot-time', runTime(entry.runTimestamp)));
      card.append(img, footer);
      col.append(card);
      grid.append(col);
    });
    body.append(grid);
  }

  function render() {
    const years = byId('gallery-years');
    years.replaceChildren();
    byId('gallery-loading').classList.add('d-none');
    const empty = !manifest || manifest.years.length === 0;
    byId('gallery-empty').classList.toggle('d-none', !empty);
    byId('delete-all').disabled = empty;
    if (empty) return;
    const now = new Date();
    const thisYear = String(now.getFullYear());
    const thisMonth = pad(now.getMonth() + 1);
    const today = `${thisYear}-${thisMonth}-${pad(now.getDate())}`;
    for (const year of manifest.years) {
      const n = countYear(year);
      const [yearPanel, yearBody] = panel('year', year.year, year.year, n, { scope: 'year', year: year.year },
        `Delete all ${plural(n, 'picture')} of ${year.year}?`, year.year === thisYear);
      for (const month of year.months) {
        const m = countMonth(month);
        const name = `${monthNames[Number(month.month) - 1] || month.month} ${year.year}`;
        const [monthPanel, monthBody] = panel('month', `${year.year}-${month.month}`, name, m,
          { scope: 'month', year: year.year, month: month.month }, `Delete all ${plural(m, 'picture')} of ${name}?`,
          year.year === thisYear && month.month === thisMonth);
        for (const day of month.days) {
          const d = countDay(day);
          const [dayPanel, dayBody] = panel('day', day.day, day.day, d, { scope: 'day', day: day.day },
            `Delete all ${plural(d, 'picture')} of ${day.day}?`, day.day === today);
          for (const camera of day.cameras) {
            const c = countCamera(camera);
            const [cameraPanel, cameraBody] = panel('camera', `${day.day}/${camera.folderName}`, camera.folderName, c,
              { scope: 'camera', folderName: camera.folderName, day: day.day },
              `Delete ${plural(c, 'picture')} of camera ${camera.folderName} on ${day.day}?`, false);
            if (camera.removedFromConfig) {
              cameraPanel.querySelector('.unit-title').after(el('span', 'badge text-bg-warning removed-badge',
                'Removed from config'));
            }
            cameraPanel.addEventListener('toggle', () => {
              if (cameraPanel.open && !cameraBody.hasChildNodes()) fillCamera(cameraBody, camera, day.day);
            });
            dayBody.append(cameraPanel);
          }
          monthBody.append(dayPanel);
        }
        yearBody.append(monthPanel);
      }
      years.append(yearPanel);
    }
  }

  async function loadManifest() {
    showError('');
    try {
      const res = await fetch(api('timelapseSnapshotManifest'));
      const body = await res.json().catch(() => ({}));
      if (!res.ok) {
        byId('gallery-loading').classList.add('d-none');
        showError(`The pictures could not be read: ${body.error || res.status}`);
        return;
      }
      manifest = body;
    } catch (err) {
      showError(`The pictures could not be read: ${err.message}`);
      return;
    }
    for (const key of [...selected.keys()]) selected.delete(key);
    updateSelection();
    render();
  }

  byId('delete-selected').addEventListener('click', () => {
    const list = [...selected.values()];
    if (list.length) deleteScope({ scope: 'selected', selected: list }, `Delete the ${plural(list.length, 'selected picture')}?`);
  });
  byId('delete-all').addEventListener('click', () => {
    const n = manifest ? manifest.years.reduce((sum, y) => sum + countYear(y), 0) : 0;
    deleteScope({ scope: 'timelapse' },
      `Delete all ${plural(n, 'picture')}? The entire timelapse snapshot folder will be deleted.`);
  });
  byId('gallery-refresh').addEventListener('click', () => {
    if (byId('pane-snapshots').classList.contains('active')) loadManifest();
  });
  loadManifest();
})();
