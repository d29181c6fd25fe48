// The snapshot gallery of one timelapse. It reads the picture manifest from the JSON API and shows
// it as nested panels (year, month, day, camera), newest first; a camera panel loads its pictures
// when it is opened the first time. Deletion posts a scope and reloads the manifest. Archive and
// export requests become jobs, listed on their tabs and fetched again every 3 seconds while one of
// them waits or runs. Every value from the server reaches the page as text or as an attribute,
// never as markup.
(() => {
  const root = document.getElementById('gallery');
  if (!root) return;
  const timelapseId = root.dataset.timelapseId || '';
  const ffmpegAvailable = root.dataset.ffmpeg === 'yes';
  const pollMillis = 3000;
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
    byId('archive-selected').disabled = n === 0;
    byId('export-selected').disabled = n === 0 || !ffmpegAvailable;
  }

  // The scope of a dialog: the body fields and a sentence naming it.
  let pendingScope = null;

  function durationOf(prefix) {
    const choice = byId(`${prefix}-duration`).value;
    if (choice !== 'custom') return Number(choice);
    return Number(byId(`${prefix}-duration-custom`).value);
  }

  function showTab(kind) {
    const button = byId(`tab-${kind}`);
    if (window.bootstrap) window.bootstrap.Tab.getOrCreateInstance(button).show();
  }

  function openJobDialog(kind, scope, text) {
    pendingScope = scope;
    byId(`${kind}-scope-text`).textContent = text;
    if (window.bootstrap) window.bootstrap.Modal.getOrCreateInstance(byId(`${kind}-dialog`)).show();
  }

  async function createJob(kind) {
    const prefix = kind;
    const duration = durationOf(prefix);
    if (!(duration >= 0.5)) {
      window.alert('The target duration must be at least 0.5 seconds.');
      return;
    }
    const options = kind === 'archive'
      ? {
        resolution: byId('archive-resolution').value,
        flatten: byId('archive-flatten').checked,
        removeSources: byId('archive-remove').checked,
        targetDurationSeconds: duration,
      }
      : { resolution: byId('export-resolution').value, targetDurationSeconds: duration };
    const body = { ...pendingScope, options };
    const action = kind === 'archive' ? 'timelapseArchiveCreate' : 'timelapseExportCreate';
    const tab = kind === 'archive' ? 'archives' : 'exports';
    if (window.bootstrap) window.bootstrap.Modal.getOrCreateInstance(byId(`${kind}-dialog`)).hide();
    try {
      const res = await fetch(api(action), {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      const answer = await res.json().catch(() => ({}));
      if (!res.ok) {
        showError(`The ${kind} could not be queued: ${answer.error || res.status}`);
        return;
      }
      // Known from here on, so its end is noticed even when it finishes before the list is read.
      // An archive is answered with the job itself, an export with {"job": ...}.
      const created = answer.job || answer;
      if (created.jobId) jobState[tab].set(created.jobId, created.status);
    } catch (err) {
      showError(`The ${kind} could not be queued: ${err.message}`);
      return;
    }
    showTab(tab);
    await loadJobs(tab);
  }

  for (const prefix of ['archive', 'export']) {
    const choice = byId(`${prefix}-duration`);
    choice.addEventListener('change', () => {
      byId(`${prefix}-duration-custom`).classList.toggle('d-none', choice.value !== 'custom');
    });
    byId(`${prefix}-form`).addEventListener('submit', (event) => {
      event.preventDefault();
      createJob(prefix);
    });
  }
  byId('archive-remove').addEventListener('change', () => {
    byId('archive-remove-warning').classList.toggle('d-none', !byId('archive-remove').checked);
  });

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

  // The buttons of a unit: export (with ffmpeg on the host), archive and delete.
  function unitButtons(scope, question, label) {
    const group = el('span', 'd-inline-flex gap-1 ms-2 unit-actions');
    const exportButton = el('button', 'btn btn-sm btn-outline-secondary unit-export');
    exportButton.type = 'button';
    exportButton.disabled = !ffmpegAvailable;
    exportButton.title = ffmpegAvailable ? 'Export to video' : 'Video export needs ffmpeg on the host';
    exportButton.append(el('i', 'bi bi-film'));
    exportButton.addEventListener('click', (event) => {
      event.preventDefault();
      event.stopPropagation();
      openJobDialog('export', scope, `Export ${label} to one video per camera.`);
    });
    const archiveButton = el('button', 'btn btn-sm btn-outline-secondary unit-archive');
    archiveButton.type = 'button';
    archiveButton.title = 'Archive to zip';
    archiveButton.append(el('i', 'bi bi-file-zip'));
    archiveButton.addEventListener('click', (event) => {
      event.preventDefault();
      event.stopPropagation();
      openJobDialog('archive', scope, `Archive ${label} to a zip file.`);
    });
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
  function panel(kind, key, title, count, scope, question, open, label) {
    const details = el('details', `gallery-${kind} mb-2 border rounded`);
    details.dataset.key = key;
    details.open = open;
    const summary = el('summary', 'd-flex align-items-center gap-2 px-2 py-1');
    summary.append(el('span', 'fw-semibold me-auto unit-title', title));
    summary.append(el('span', 'badge text-bg-secondary unit-count', plural(count, 'picture')));
    summary.append(unitButtons(scope, question, label));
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
    byId('archive-all').disabled = empty;
    byId('export-all').disabled = empty || !ffmpegAvailable;
    if (empty) return;
    const now = new Date();
    const thisYear = String(now.getFullYear());
    const thisMonth = pad(now.getMonth() + 1);
    const today = `${thisYear}-${thisMonth}-${pad(now.getDate())}`;
    for (const year of manifest.years) {
      const n = countYear(year);
      const [yearPanel, yearBody] = panel('year', year.year, year.year, n, { scope: 'year', year: year.year },
        `Delete all ${plural(n, 'picture')} of ${year.year}?`, year.year === thisYear,
        `the ${plural(n, 'picture')} of ${year.year}`);
      for (const month of year.months) {
        const m = countMonth(month);
        const name = `${monthNames[Number(month.month) - 1] || month.month} ${year.year}`;
        const [monthPanel, monthBody] = panel('month', `${year.year}-${month.month}`, name, m,
          { scope: 'month', year: year.year, month: month.month }, `Delete all ${plural(m, 'picture')} of ${name}?`,
          year.year === thisYear && month.month === thisMonth, `the ${plural(m, 'picture')} of ${name}`);
        for (const day of month.days) {
          const d = countDay(day);
          const [dayPanel, dayBody] = panel('day', day.day, day.day, d, { scope: 'day', day: day.day },
            `Delete all ${plural(d, 'picture')} of ${day.day}?`, day.day === today,
            `the ${plural(d, 'picture')} of ${day.day}`);
          for (const camera of day.cameras) {
            const c = countCamera(camera);
            const [cameraPanel, cameraBody] = panel('camera', `${day.day}/${camera.folderName}`, camera.folderName, c,
              { scope: 'camera', folderName: camera.folderName, day: day.day },
              `Delete ${plural(c, 'picture')} of camera ${camera.folderName} on ${day.day}?`, false,
              `the ${plural(c, 'picture')} of camera ${camera.folderName} on ${day.day}`);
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

  // The job tabs.
  const jobKinds = {
    archives: { list: 'timelapseArchiveList', download: 'timelapseArchiveDownload', remove: 'timelapseArchiveDelete' },
    exports: { list: 'timelapseExportList', download: 'timelapseExportDownload', remove: 'timelapseExportDelete' },
  };
  const jobState = { archives: new Map(), exports: new Map() }; // jobId -> status
  const pollTimers = {};
  const statusNames = { pending: 'Pending', running: 'Running', completed: 'Completed', failed: 'Failed' };
  const statusStyles = { pending: 'text-bg-secondary', running: 'text-bg-info', completed: 'text-bg-success',
    failed: 'text-bg-danger' };

  function formatBytes(n) {
    if (!n) return '';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let v = n;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i += 1; }
    return `${i === 0 ? v : v.toFixed(1)} ${units[i]}`;
  }

  const isActive = (job) => job.status === 'pending' || job.status === 'running';
  const tabVisible = (tab) => byId(`pane-${tab}`).classList.contains('active');

  async function removeJob(tab, job) {
    if (!window.confirm(`Delete this ${tab === 'archives' ? 'archive' : 'export'} and its files?`)) return;
    try {
      const res = await fetch(api(jobKinds[tab].remove, { job: job.jobId }), { method: 'POST' });
      const answer = await res.json().catch(() => ({}));
      if (!res.ok) {
        jobError(tab, `Delete failed: ${answer.error || res.status}`);
        return;
      }
    } catch (err) {
      jobError(tab, `Delete failed: ${err.message}`);
      return;
    }
    await loadJobs(tab);
  }

  function jobError(tab, text) {
    const box = byId(`${tab}-error`);
    box.textContent = text;
    box.classList.toggle('d-none', !text);
  }

  function downloadLink(href, text) {
    const a = el('a', 'btn btn-sm btn-outline-primary job-download');
    a.href = href;
    a.append(el('i', 'bi bi-download'), document.createTextNode(` ${text}`));
    return a;
  }

  function jobRow(tab, job) {
    const tr = el('tr', 'job-row');
    tr.dataset.jobId = job.jobId;
    tr.dataset.status = job.status;
    const badge = el('span', `badge job-status ${statusStyles[job.status] || 'text-bg-secondary'}`,
      statusNames[job.status] || job.status);
    if (job.errorMessage) badge.title = job.errorMessage;
    const statusCell = el('td');
    statusCell.append(badge);
    if (job.status === 'failed' && job.errorMessage) statusCell.append(el('div', 'small text-danger job-error', job.errorMessage));
    if (job.status === 'running') {
      const percent = Number.isInteger(job.progress) ? job.progress : 0;
      const bar = el('div', 'progress job-progress mt-1');
      bar.setAttribute('role', 'progressbar');
      bar.setAttribute('aria-label', 'Progress');
      bar.setAttribute('aria-valuemin', '0');
      bar.setAttribute('aria-valuemax', '100');
      bar.setAttribute('aria-valuenow', String(percent));
      const fill = el('div', 'progress-bar progress-bar-striped progress-bar-animated', `${percent}%`);
      fill.style.width = `${percent}%`;
      bar.append(fill);
      statusCell.append(bar);
    }
    const bytes = tab === 'archives' ? job.scopedBytes : job.estimatedBytes;
    const size = formatBytes(bytes);
    const sizeText = size && job.status !== 'completed' ? `≈ ${size} (estimate)` : size;
    const actions = el('td', 'text-end');
    const group = el('div', 'd-inline-flex flex-wrap gap-1 justify-content-end');
    if (job.status === 'completed') {
      if (tab === 'archives') {
        group.append(downloadLink(api(jobKinds.archives.download, { job: job.jobId }), 'Download'));
      } else {
        for (const output of job.cameraOutputs || []) {
          group.append(downloadLink(api(jobKinds.exports.download, { job: job.jobId, camera: output.folderName }),
            output.folderName));
        }
      }
    }
    const del = el('button', 'btn btn-sm btn-outline-danger job-delete');
    del.type = 'button';
    del.title = 'Delete';
    del.append(el('i', 'bi bi-trash'));
    del.addEventListener('click', () => removeJob(tab, job));
    group.append(del);
    actions.append(group);
    tr.append(statusCell, el('td', 'job-scope', job.scope), el('td', 'job-bucket', job.bucketLabel),
      el('td', 'job-created', job.createdAt), el('td', 'job-size', sizeText), actions);
    return tr;
  }

  function schedulePoll(tab, jobs) {
    clearTimeout(pollTimers[tab]);
    if (jobs.some(isActive) && tabVisible(tab)) pollTimers[tab] = setTimeout(() => loadJobs(tab), pollMillis);
  }

  async function loadJobs(tab) {
    let jobs;
    try {
      const res = await fetch(api(jobKinds[tab].list));
      const body = await res.json().catch(() => ({}));
      if (!res.ok) {
        jobError(tab, `The list could not be read: ${body.error || res.status}`);
        return;
      }
      jobs = body.jobs || [];
    } catch (err) {
      jobError(tab, `The list could not be read: ${err.message}`);
      return;
    }
    jobError(tab, '');
    const previous = jobState[tab];
    let archiveFinished = false;
    const next = new Map();
    for (const job of jobs) {
      if (tab === 'archives' && job.status === 'completed' && previous.has(job.jobId) &&
        previous.get(job.jobId) !== 'completed') archiveFinished = true;
      next.set(job.jobId, job.status);
    }
    jobState[tab] = next;
    const rows = byId(`${tab}-rows`);
    rows.replaceChildren(...jobs.map((job) => jobRow(tab, job)));
    byId(`${tab}-table`).classList.toggle('d-none', jobs.length === 0);
    byId(`${tab}-empty`).classList.toggle('d-none', jobs.length !== 0);
    const active = jobs.filter(isActive).length;
    const badge = byId(`${tab}-active`);
    badge.textContent = String(active);
    badge.classList.toggle('d-none', active === 0);
    schedulePoll(tab, jobs);
    // Its pictures may have been removed.
    if (archiveFinished) await loadManifest();
  }

  for (const tab of Object.keys(jobKinds)) {
    byId(`tab-${tab}`).addEventListener('shown.bs.tab', () => loadJobs(tab));
    byId(`tab-${tab}`).addEventListener('hidden.bs.tab', () => clearTimeout(pollTimers[tab]));
  }

  byId('archive-selected').addEventListener('click', () => {
    const list = [...selected.values()];
    if (list.length) openJobDialog('archive', { scope: 'selected', selected: list }, `Archive the ${plural(list.length, 'selected picture')}.`);
  });
  byId('export-selected').addEventListener('click', () => {
    const list = [...selected.values()];
    if (list.length) openJobDialog('export', { scope: 'selected', selected: list }, `Export the ${plural(list.length, 'selected picture')}.`);
  });
  byId('archive-all').addEventListener('click', () => openJobDialog('archive', { scope: 'timelapse' }, 'Archive every picture of this timelapse.'));
  byId('export-all').addEventListener('click', () => openJobDialog('export', { scope: 'timelapse' }, 'Export every picture of this timelapse.'));

  byId('delete-selected').addEventListener('click', () => {
    const list = [...selected.values()];
    if (list.length) deleteScope({ scope: 'selected', selected: list }, `Delete the ${plural(list.length, 'selected picture')}?`);
  });
  byId('delete-all').addEventListener('click', () => {
    const n = manifest ? manifest.years.reduce((sum, y) => sum + countYear(y), 0) : 0;
    deleteScope({ scope: 'timelapse' },
      `Delete all ${plural(n, 'picture')}? The entire timelapse snapshot folder will be deleted.`);
  });
  // Back on the pictures, they are read again: a job may have removed some meanwhile.
  byId('tab-snapshots').addEventListener('shown.bs.tab', () => loadManifest());
  byId('gallery-refresh').addEventListener('click', () => {
    if (byId('pane-snapshots').classList.contains('active')) loadManifest();
    for (const tab of Object.keys(jobKinds)) if (tabVisible(tab)) loadJobs(tab);
  });
  loadManifest();
  // The badges of the job tabs.
  loadJobs('archives');
  loadJobs('exports');
})();
