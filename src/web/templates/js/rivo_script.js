// Rivo's page script. Pages carry their values in data-* attributes and element text;
// this file reads them and wires the behaviour with addEventListener.
'use strict';

function CopyToClipboard(text) {
  return navigator.clipboard.writeText(text);
}

function PasteFromClipboard(id) {
  const input = document.getElementById(id);
  if (!input) return Promise.resolve();
  const fallback = () => {
    input.focus();
    if (!document.execCommand || !document.execCommand('paste')) {
      alert('Paste is not supported in this browser. Please use Ctrl+V.');
    }
  };
  if (!navigator.clipboard || !navigator.clipboard.readText) {
    fallback();
    return Promise.resolve();
  }
  return navigator.clipboard.readText().then((text) => { input.value = text; }, fallback);
}

function rivoDateStamp(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return String(date.getFullYear()) + pad(date.getMonth() + 1) + pad(date.getDate());
}

function rivoReadAsDataURL(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

// Saves the table as filename_YYYYMMDD.html with every image embedded as a data address.
// `button` is the pressed button, which shows the progress.
async function TableExportToHTML(tableId, filename, button) {
  const table = document.getElementById(tableId);
  if (!table) return;
  const pressed = button || (document.activeElement instanceof HTMLButtonElement ? document.activeElement : null);
  const show = (text) => { if (pressed) pressed.textContent = text; };
  document.body.style.cursor = 'progress';
  show('0%');
  const images = Array.from(table.querySelectorAll('img'));
  let done = 0;
  for (const img of images) {
    try {
      const response = await fetch(img.src, { credentials: 'same-origin' });
      if (!response.ok) throw new Error('HTTP ' + response.status);
      img.src = await rivoReadAsDataURL(await response.blob());
    } catch (err) {
      console.error('Image export failed', img.src, err);
    }
    done++;
    show(Math.round((done / images.length) * 100) + '%');
  }
  const blob = new Blob([table.outerHTML], { type: 'text/html' });
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = filename + '_' + rivoDateStamp(new Date()) + '.html';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  document.body.style.cursor = '';
  show('Export Complete');
}

function openDetails(fragment) {
  const id = String(fragment || '').replace(/^#/, '');
  if (!id) return;
  const element = document.getElementById(id);
  if (!element) return;
  if (element.tagName === 'DETAILS') {
    element.open = true;
  } else if (window.bootstrap && element.classList.contains('collapse')) {
    window.bootstrap.Collapse.getOrCreateInstance(element, { toggle: false }).show();
  } else {
    element.classList.add('show');
  }
}

function scrollToSection(id) {
  const element = document.getElementById(id);
  if (element) element.scrollIntoView({ behavior: 'smooth' });
}

function confirmBackup() {
  return confirm('Create a new database backup?');
}

function confirmRestore() {
  const select = document.querySelector('[data-rivo-restore-file]');
  if (!select || !select.value) {
    alert('Please select a backup file to restore from.');
    return false;
  }
  return confirm('Restore database from selected backup? This will replace the current database.');
}

function confirmManualBackupPurge() {
  return confirm('Delete all Manual backups? Installation backups will be kept. This cannot be undone.');
}

function confirmFullBackupPurge() {
  return confirm('FULL BACKUP PURGE: Delete EVERY database backup in the pool, including Installation backups ' +
    'from DEB upgrades? This cannot be undone.');
}

function confirmSoftTriggerMigrate(rewrite, ok, foreign) {
  return confirm('Run Soft Trigger migrate?\n\nRewrite: ' + rewrite + '\nOK: ' + ok + '\nForeign-or-other: ' +
    foreign + '\n\nForeign Soft Triggers are left alone. Soft Trigger bind advances only on full success.');
}

function rivoShowThumbnail(img) {
  const dialog = document.getElementById('thumbnail-dialog');
  if (!dialog || !window.bootstrap) return;
  document.getElementById('thumbnail-dialog-image').src = img.getAttribute('src');
  document.getElementById('thumbnail-dialog-name').textContent = img.dataset.cameraName || '';
  window.bootstrap.Modal.getOrCreateInstance(dialog).show();
}

// Forms and buttons say what they want through data attributes:
//   data-rivo-back, data-rivo-reload, data-rivo-export-table + data-rivo-export-name,
//   data-rivo-thumbnail, data-rivo-copy (text), data-rivo-paste (input id),
//   data-rivo-open (fragment), data-rivo-scroll (id),
//   data-rivo-confirm on a form or button: "backup", "restore", "manual-purge",
//   "full-purge", "soft-trigger-migrate" (with data-rewrite, data-ok, data-foreign).
const rivoConfirms = {
  'backup': () => confirmBackup(),
  'restore': () => confirmRestore(),
  'manual-purge': () => confirmManualBackupPurge(),
  'full-purge': () => confirmFullBackupPurge(),
  'soft-trigger-migrate': (el) => confirmSoftTriggerMigrate(el.dataset.rewrite, el.dataset.ok, el.dataset.foreign),
};

document.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const el = target.closest('[data-rivo-back],[data-rivo-reload],[data-rivo-export-table],[data-rivo-thumbnail],' +
    '[data-rivo-copy],[data-rivo-paste],[data-rivo-open],[data-rivo-scroll],button[data-rivo-confirm]');
  if (!el) return;
  if (el.hasAttribute('data-rivo-back')) {
    history.back();
  } else if (el.hasAttribute('data-rivo-reload')) {
    location.reload();
  } else if (el.hasAttribute('data-rivo-export-table')) {
    TableExportToHTML(el.dataset.rivoExportTable, el.dataset.rivoExportName || 'Table', el);
  } else if (el.hasAttribute('data-rivo-thumbnail')) {
    rivoShowThumbnail(el);
  } else if (el.hasAttribute('data-rivo-copy')) {
    CopyToClipboard(el.dataset.rivoCopy);
  } else if (el.hasAttribute('data-rivo-paste')) {
    PasteFromClipboard(el.dataset.rivoPaste);
  } else if (el.hasAttribute('data-rivo-open')) {
    openDetails(el.dataset.rivoOpen);
  } else if (el.hasAttribute('data-rivo-scroll')) {
    event.preventDefault();
    scrollToSection(el.dataset.rivoScroll);
  } else {
    const check = rivoConfirms[el.dataset.rivoConfirm];
    if (check && !check(el)) event.preventDefault();
  }
});

document.addEventListener('submit', (event) => {
  const form = event.target;
  if (!(form instanceof HTMLFormElement) || !form.dataset.rivoConfirm) return;
  const check = rivoConfirms[form.dataset.rivoConfirm];
  if (check && !check(form)) event.preventDefault();
});

document.addEventListener('DOMContentLoaded', () => {
  if (location.hash) openDetails(location.hash);
});
